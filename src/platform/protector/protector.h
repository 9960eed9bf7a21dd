#pragma once
// Protection of small secrets for the current user, the way the vault of the notification
// credentials needs it: Base64 in, and out either the Base64 of the protected blob (Protect)
// or the unprotected bytes as UTF-8 text (Unprotect).
//
// On this system: AES-256-GCM with a fresh 12-byte nonce per protect and the purpose string as
// additional data; the blob is nonce || ciphertext || 16-byte tag. The key is 32 random bytes
// in $XDG_CONFIG_HOME/qel/vault.key (else ~/.config/qel/vault.key), made only by Protect: a
// temporary file opened O_EXCL|O_NOFOLLOW with mode 0600 is written, flushed and then linked
// into place, so no reader ever meets half a key; the folder is made 0700. A key or folder that
// is a symbolic link, belongs to another user or is open to group or others, or a key that is
// not 32 bytes, is refused with its path and the reason.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/expected.h"

namespace qel::platform {

// The purpose string of the notification vault: a blob protected under one purpose cannot be
// unprotected under another.
inline constexpr std::string_view kVaultPurpose = "qel-server-notify-secrets-v1";

// $XDG_CONFIG_HOME/qel/vault.key when XDG_CONFIG_HOME is set and absolute, else
// $HOME/.config/qel/vault.key; none without either.
std::optional<std::filesystem::path> default_vault_key_path(const EnvPairs& environment);

class Protector {
 public:
  // Refuses every call when `key_path` is none ("no folder for the vault key: set HOME or XDG_CONFIG_HOME").
  Protector(std::optional<std::filesystem::path> key_path, std::string purpose = std::string(kVaultPurpose));

  // "Protect" or "Unprotect" (exactly), as the vault calls it.
  Expected<std::string, std::string> run(std::string_view method, std::string_view base64_input) const;
  Expected<std::string, std::string> protect(std::string_view base64_input) const;
  Expected<std::string, std::string> unprotect(std::string_view base64_input) const;

  const std::optional<std::filesystem::path>& key_path() const { return key_path_; }

 private:
  std::optional<std::filesystem::path> key_path_;
  std::string purpose_;
};

// Lenient standard Base64: white space (tab, LF, FF, CR, space) and "=" skipped anywhere, bits
// left over at the end dropped; none for any other character outside the alphabet.
std::optional<std::string> vault_base64_decode(std::string_view text);
// The bytes as text when they are valid UTF-8, else "decrypted blob is not text".
Expected<std::string, std::string> blob_to_text(std::string bytes);

}  // namespace qel::platform
