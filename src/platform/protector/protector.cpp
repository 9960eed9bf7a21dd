/*
 * Turns base64 text into AES-256-GCM blobs and back, using a 32-byte key kept in a file;
 * Protector::run selects "Protect" or "Unprotect". Each call checks that the key's folder and file
 * belong to this user and are closed to group and others, then reads the key; Protect makes the
 * key first when none exists, and concurrent creators all end with the same key. A blob is a
 * random 12-byte nonce, the ciphertext and the 16-byte tag, base64-encoded. purpose_ is
 * authenticated as additional data, so a blob opens only under the same purpose, and Unprotect
 * also requires the result to be UTF-8.
 */
#include "platform/protector/protector.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/text.h"

namespace qel::platform {
namespace fs = std::filesystem;

namespace {

// The AES-256 key length, the 96-bit GCM nonce and the full 128-bit tag.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

std::string os_error(int e) { return std::strerror(e); }

// Closes the descriptor on scope exit, so every early return below closes what it opened.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why a key file or its folder cannot be trusted, or none.
std::optional<std::string> refusal(const struct stat& st, bool folder) {
  // Checks in this order: symbolic link, wrong file type, an owner other than the effective user,
  // then any group or other permission bit; mode 0640 gives "it is open to group or others (mode
  // 0640)".
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  if ((st.st_mode & 077) != 0) return fmt::format("it is open to group or others (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

std::string refused(const fs::path& p, bool folder, std::string_view reason) {
  return fmt::format("the vault key {}{} is refused: {}", folder ? "folder " : "", p.string(), reason);
}

// Checks the key's folder; `create` makes it (0700) when missing.
Expected<void, std::string> check_folder(const fs::path& dir, bool create) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link standing in for the folder is seen and refused
  // instead of followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return unexpected(refused(dir, true, os_error(errno)));
    if (!create) return unexpected(fmt::format("the vault key folder {} does not exist", dir.string()));
    std::error_code ec;
    // Parent folders get default permissions, and any failure here surfaces at the mkdir below;
    // only the last folder is made 0700 and checked.
    fs::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may make the folder in between; the second lstat
    // then checks whatever is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return unexpected(fmt::format("the vault key folder {} cannot be made: {}", dir.string(), os_error(errno)));
    if (::lstat(dir.c_str(), &st) != 0) return unexpected(refused(dir, true, os_error(errno)));
  }
  if (auto why = refusal(st, true)) return unexpected(refused(dir, true, *why));
  return {};
}

// Reads an existing key; none when there is no file.
Expected<std::optional<std::string>, std::string> read_key(const fs::path& path) {
  // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, and fstat checks the file actually
  // opened rather than the name.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return unexpected(refused(path, false, "it is a symbolic link"));
    return unexpected(refused(path, false, os_error(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(refused(path, false, os_error(errno)));
  if (auto why = refusal(st, false)) return unexpected(refused(path, false, *why));
  // A key file of any other size is refused, not truncated or padded.
  if (st.st_size != static_cast<off_t>(kKeyBytes))
    return unexpected(refused(path, false, fmt::format("it is not {} bytes long ({})", kKeyBytes, st.st_size)));
  std::string key(kKeyBytes, '\0');
  std::size_t got = 0;
  // read can return fewer bytes than asked; EINTR retries, and 0 means the file ended before the
  // size fstat reported.
  while (got < kKeyBytes) {
    const ssize_t n = ::read(fd.get(), key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(refused(path, false, n < 0 ? os_error(errno) : "it is shorter than it says"));
    got += static_cast<std::size_t>(n);
  }
  return std::optional<std::string>(std::move(key));
}

// Loops over partial writes and retries on EINTR.
Expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new key, written whole under a temporary name and linked into place; when another
// process linked one first, that key is used.
Expected<std::string, std::string> create_key(const fs::path& path) {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyBytes)) != 1)
    return unexpected(std::string("the system's random source failed"));
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return unexpected(std::string("the system's random source failed"));
  // The temporary name combines the process id with 8 random bytes in hex, so concurrent creators
  // get distinct names in the key's folder.
  const fs::path tmp = path.parent_path() / fmt::format(".vault.key.{}.{}", ::getpid(), hex_lower(std::string_view(
                                                                                          reinterpret_cast<char*>(tag), sizeof tag)));
  // Removes the partial temporary file before reporting the failure.
  auto fail = [&](std::string what) -> Expected<std::string, std::string> {
    ::unlink(tmp.c_str());
    return unexpected(fmt::format("the vault key {} cannot be made: {}", path.string(), what));
  };
  {
    // O_EXCL with O_NOFOLLOW creates only a new file, and fchmod sets 0600 exactly.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return unexpected(fmt::format("the vault key {} cannot be made: {}", path.string(), os_error(errno)));
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
    if (auto w = write_all(fd.get(), key); !w) return fail(w.error());
    // The key bytes reach the disk before the file gets its final name.
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  }
  // link, unlike rename, fails with EEXIST when the key already exists, so a key another process
  // made first is never replaced; that key is read and returned instead.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    if (e != EEXIST) return unexpected(fmt::format("the vault key {} cannot be made: {}", path.string(), os_error(e)));
    auto existing = read_key(path);
    if (!existing) return unexpected(existing.error());
    if (!*existing) return unexpected(fmt::format("the vault key {} cannot be made: it vanished", path.string()));
    return std::move(**existing);
  }
  ::unlink(tmp.c_str());
  // Syncing the folder makes the new name durable; if the folder cannot be opened, the key is
  // still returned.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return key;
}

// Frees the context on every exit path; callers check ctx for null before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// XDG_CONFIG_HOME counts only when it is non-empty and absolute, otherwise HOME is used; the last
// setting of each wins. HOME=/home/u with no XDG_CONFIG_HOME gives /home/u/.config/qel/vault.key.
std::optional<fs::path> default_vault_key_path(const EnvPairs& environment) {
  std::optional<std::string> xdg, home;
  for (const auto& [k, v] : environment) {
    if (k == "XDG_CONFIG_HOME") xdg = v;
    if (k == "HOME") home = v;
  }
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "qel" / "vault.key";
  if (home && !home->empty()) return fs::path(*home) / ".config" / "qel" / "vault.key";
  return std::nullopt;
}

Protector::Protector(std::optional<fs::path> key_path, std::string purpose)
    : key_path_(std::move(key_path)), purpose_(std::move(purpose)) {}

// Method names must match exactly; any other name gives a failure that names it.
Expected<std::string, std::string> Protector::run(std::string_view method, std::string_view input) const {
  if (method == "Protect") return protect(input);
  if (method == "Unprotect") return unprotect(input);
  return unexpected(fmt::format("DPAPI {} failed", method));
}

// The input is base64 of the plain bytes; the key folder is made when missing, and the key is read
// or created.
Expected<std::string, std::string> Protector::protect(std::string_view input) const {
  if (!key_path_) return unexpected(std::string("no folder for the vault key: set HOME or XDG_CONFIG_HOME"));
  auto plain = vault_base64_decode(trim_white_space(input));
  if (!plain) return unexpected(std::string("DPAPI Protect failed"));
  if (auto dir = check_folder(key_path_->parent_path(), true); !dir) return unexpected(dir.error());
  auto existing = read_key(*key_path_);
  if (!existing) return unexpected(existing.error());
  std::string key;
  if (*existing) {
    key = std::move(**existing);
  } else {
    auto made = create_key(*key_path_);
    if (!made) return unexpected(made.error());
    key = std::move(*made);
  }

  // GCM ciphertext is as long as the plain text, so 5 plain bytes give a 12 + 5 + 16 = 33-byte
  // blob.
  std::string blob(kNonceBytes + plain->size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1)
    return unexpected(std::string("the system's random source failed"));
  CipherCtx c;
  int len = 0;
  // The first EncryptUpdate, with a null output, feeds purpose_ as additional data and must come
  // before the plaintext; Final writes nothing for GCM, and the tag is then written after the
  // ciphertext.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), out) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(purpose_), static_cast<int>(purpose_.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out + kNonceBytes, &len, bytes_of(*plain), static_cast<int>(plain->size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + kNonceBytes + plain->size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plain->size()) != 1) {
    return unexpected(std::string("DPAPI Protect failed"));
  }
  return encode_base64(blob);
}

// Unlike protect, this never creates the folder or the key, so a missing key is an error.
Expected<std::string, std::string> Protector::unprotect(std::string_view input) const {
  if (!key_path_) return unexpected(std::string("no folder for the vault key: set HOME or XDG_CONFIG_HOME"));
  auto blob = vault_base64_decode(trim_white_space(input));
  if (!blob) return unexpected(std::string("DPAPI returned something that is not base64"));
  if (auto dir = check_folder(key_path_->parent_path(), false); !dir) return unexpected(dir.error());
  auto existing = read_key(*key_path_);
  if (!existing) return unexpected(existing.error());
  if (!*existing) return unexpected(fmt::format("the vault key {} does not exist", key_path_->string()));
  const std::string& key = **existing;
  // Fewer than 28 bytes cannot hold a nonce and a tag.
  if (blob->size() < kNonceBytes + kTagBytes) return unexpected(std::string("DPAPI Unprotect failed"));
  const std::size_t n = blob->size() - kNonceBytes - kTagBytes;
  const auto* in = bytes_of(*blob);
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is set before DecryptFinal, which verifies it; a different key or purpose, or any
  // changed byte, fails there, and the plain buffer is then discarded.
  std::string tag(blob->substr(kNonceBytes + n));
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes_of(key), in) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(purpose_), static_cast<int>(purpose_.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &len, in + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1) {
    return unexpected(std::string("DPAPI Unprotect failed"));
  }
  return blob_to_text(std::move(plain));
}

// Accepts the standard alphabet, skips whitespace and '=' anywhere, and refuses any other byte.
// Bits collect 6 at a time and one byte is emitted at each 8; fewer than 8 leftover bits are
// dropped, so "QQ==" and "QQ" both give "A". acc loses its high bits as it shifts, but only the
// lowest bits + 8 are read.
std::optional<std::string> vault_base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ' || ch == '=') continue;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Only bytes that are valid UTF-8 come back as text.
Expected<std::string, std::string> blob_to_text(std::string bytes) {
  if (!is_utf8(bytes)) return unexpected(std::string("decrypted blob is not text"));
  return bytes;
}

}  // namespace qel::platform
