#pragma once
// The credential vault: the channel credentials entered in the page, kept across restarts in
// the document "notify-credentials" of the installation's own store, protected for the current
// user ({"dpapi": blob}) or, when protection fails, as plain text ({"plain": map}) with a
// warning. The document is written private (0600).
#include <cstdint>
#include <string>

#include "core/expected.h"
#include "platform/protector/protector.h"
#include "server/notify/catalogue.h"
#include "store/doc_store.h"

namespace qel::notify {

using platform::blob_to_text;
using platform::vault_base64_decode;

inline constexpr std::string_view kVaultDocument = "notify-credentials";

struct VaultContents {
  CredentialMap map;
  bool plain = false;  // the document held the plain form
};

// Never fails: every failure gives an empty map and plain false. When the stored blob cannot be
// unprotected the document is first copied to "notify-credentials.unreadable-{now_ms}" (0600),
// so that the next save, which replaces it, does not destroy the only copy; the ERROR event
// names the copy in its field `kept`.
VaultContents vault_load(const TenantStore& store, const platform::Protector& protector, std::int64_t now_ms);

// Writes the whole map; answers whether it had to be stored as plain text, or the store's error.
Expected<bool, std::string> vault_save(const TenantStore& store, const CredentialMap& map,
                                       const platform::Protector& protector);

// The document's bytes for each form (two-space indent, no final line feed).
std::string vault_document_protected(std::string_view blob);
std::string vault_document_plain(const CredentialMap& map);

}  // namespace qel::notify
