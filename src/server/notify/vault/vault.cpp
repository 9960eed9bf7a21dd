/*
 * Stores and loads the notification credential map as one private document in the tenant store.
 * vault_save serialises the map compactly, base64-encodes it and hands it to the protector's
 * Protect run. It stores the answer as {"dpapi": blob}, or, if the run fails, logs a warning and
 * writes {"plain": map} instead. vault_load reads the same document back and accepts only an
 * object with exactly one of those two keys. It turns every shape, parse or decryption failure
 * into empty contents; an undecryptable document is first copied aside under a timestamped name.
 */
#include "server/notify/vault/vault.h"

#include "core/base64.h"
#include "core/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/log/log.h"

namespace qel::notify {
namespace {

constexpr std::string_view kTarget = "qel_server::notify::vault";

void write_map(JsonWriter& w, const CredentialMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) w.field(k, v);
  w.end_object();
}

Expected<Version, StoreError> write_private(const TenantStore& store, std::string name, std::string_view bytes) {
  return doc_write(store, StateKey{StateKey::File{std::move(name)}}, bytes, WriteOptions{.private_file = true});
}

// A JSON object whose every value is a string.
std::optional<CredentialMap> string_map(const Json& j) {
  // A single non-string value rejects the whole map rather than skipping that entry, and
  // vault_load then yields empty contents.
  if (!j.is_object()) return std::nullopt;
  CredentialMap out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string vault_document_protected(std::string_view blob) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  w.begin_object();
  w.field("dpapi", blob);
  w.end_object();
  return out;
}

std::string vault_document_plain(const CredentialMap& map) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  w.begin_object();
  w.key("plain");
  write_map(w, map);
  w.end_object();
  return out;
}

Expected<bool, std::string> vault_save(const TenantStore& store, const CredentialMap& map,
                                       const platform::Protector& protector) {
  std::string compact;
  JsonWriter w(compact);
  write_map(w, map);
  auto blob = protector.run("Protect", encode_base64(compact));
  bool plain = false;
  std::string document;
  if (blob) {
    // The protector's answer is trimmed of surrounding white space before it is stored as the
    // blob.
    document = vault_document_protected(trim_white_space(*blob));
  } else {
    log::event(log::Level::Warn, kTarget,
               "notification credentials could not be encrypted with DPAPI (" + blob.error() +
                   "); storing them as plain text — the panel says so");
    document = vault_document_plain(map);
    plain = true;
  }
  auto written = write_private(store, std::string(kVaultDocument), document);
  // A failed write returns only the store's error text, whichever of the two forms was built.
  if (!written) return unexpected(store_error_text(written.error()));
  return plain;
}

VaultContents vault_load(const TenantStore& store, const platform::Protector& protector, std::int64_t now_ms) {
  auto read = doc_read(store, StateKey{StateKey::File{std::string(kVaultDocument)}});
  // A failed read and an absent document (an empty optional inside a success) both give empty
  // contents.
  if (!read || !*read) return {};
  const std::string& bytes = (*read)->bytes;
  auto doc = read_json(bytes);
  // Exactly one key is required, so an object carrying both plain and dpapi, or any extra key, is
  // rejected as a whole.
  if (!doc || !doc->is_object() || doc->size() != 1) return {};
  if (auto it = doc->find("plain"); it != doc->end()) {
    auto map = string_map(*it);
    if (!map) return {};
    return VaultContents{std::move(*map), true};
  }
  auto it = doc->find("dpapi");
  if (it == doc->end() || !it->is_string()) return {};
  auto text = protector.run("Unprotect", it->get<std::string>());
  if (!text) {
    // Example: with now_ms 1234 the copy is named notify-credentials.unreadable-1234, so loads at
    // different times keep separate copies.
    const std::string kept = std::string(kVaultDocument) + ".unreadable-" + std::to_string(now_ms);
    const std::string message = "stored notification credentials could not be decrypted (" + text.error() +
                                "); they will read as unset until they are entered again";
    // The raw bytes read from the store are copied, not a re-encoded document. The error is logged
    // whether or not the copy succeeds; only the kept field differs, naming either the copy or the
    // store's error.
    if (auto copied = write_private(store, kept, bytes)) {
      log::event(log::Level::Error, kTarget, message, log::field("kept", kept));
    } else {
      log::event(log::Level::Error, kTarget, message,
                 log::field("kept", "none: " + store_error_text(copied.error())));
    }
    return {};
  }
  auto inner = read_json(*text);
  if (!inner) return {};
  auto map = string_map(*inner);
  if (!map) return {};
  // plain is false here because the map came back through the protector.
  return VaultContents{std::move(*map), false};
}

}  // namespace qel::notify
