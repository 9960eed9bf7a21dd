#pragma once
// The per-tenant document store: small documents replaced whole and atomically, JSON-lines logs
// appended one record at a time, day-log and folder listings, and a content version on every
// document so that a writer can refuse to overwrite a document that changed under it.
//
// Layout below the root (the data directory): the tenant "local" uses the root itself, any
// other tenant "tenants/<id>". Writes to one resolved file are serialised across the whole
// process, whichever store object they go through (see path_lock.h).
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "core/identity.h"
#include "store/io_error.h"

namespace qel {

// ---- Versions

// Content stamp of a document: the 64-bit FNV-1a hash of its bytes (a hash of 0 is taken as 1).
// 0 means "absent": the document does not exist.
struct Version {
  std::uint64_t value = 0;
  bool absent() const { return value == 0; }
  friend auto operator<=>(const Version&, const Version&) = default;
};

inline constexpr Version kAbsentVersion{0};

Version version_of(std::string_view bytes);
// "absent" for 0, else 16 lower-case hex digits with leading zeros.
std::string version_text(Version v);

// ---- Keys

// The kind of a day log; each names its folder ("decisions", "detections", "observations").
enum class LogKind : std::uint8_t { Decisions, Detections, Observations };
std::string_view log_kind_folder(LogKind kind);

// Which document. Build one from its kind: StateKey{StateKey::Plan{}},
// StateKey{StateKey::Log{"2025-01-31", LogKind::Decisions}}, StateKey{StateKey::File{"auto-risk.json"}}.
struct StateKey {
  struct Plan {};         // "plan.json"
  struct Canvas {};       // "canvas.json"
  struct Positions {};    // "positions.jsonl"
  struct NightMode {};    // "night-mode.json"
  struct SpentAlerts {};  // "spent-alerts.json"
  struct Log {            // "<kind folder>/<day>.jsonl"
    std::string day;      // YYYY-MM-DD (shape checked, values not)
    LogKind kind = LogKind::Decisions;
  };
  struct File {           // a plain relative path ("notify-routes", "auto-risk.json")
    std::string path;
  };
  using Value = std::variant<Plan, Canvas, Positions, NightMode, SpentAlerts, Log, File>;

  Value value;

  StateKey(Plan k) : value(k) {}
  StateKey(Canvas k) : value(k) {}
  StateKey(Positions k) : value(k) {}
  StateKey(NightMode k) : value(k) {}
  StateKey(SpentAlerts k) : value(k) {}
  StateKey(Log k) : value(std::move(k)) {}
  StateKey(File k) : value(std::move(k)) {}
};

// The key's file relative to the tenant's directory, or the refusal message
// ("\"2025-1-31\" is not a YYYY-MM-DD day", "\"../x\" must be a plain relative path").
Expected<std::string, std::string> key_file_name(const StateKey& key);

// ---- Errors

struct StoreError {
  enum class Kind : std::uint8_t { Stale, InvalidKey, Storage };
  Kind kind = Kind::Storage;
  Version expected;     // Stale
  Version found;        // Stale
  std::string message;  // InvalidKey: the key's refusal message
  IoError io;           // Storage: the system's error

  static StoreError stale(Version expected, Version found);
  static StoreError invalid_key(std::string message);
  static StoreError storage(IoError io);
};

// "stale write refused: expected version {}, found {}", "invalid state key: {}",
// "state storage: {}".
std::string store_error_text(const StoreError& e);
// Storage gives its I/O error back unchanged; the others become IoError::Kind::Other carrying
// store_error_text.
IoError store_error_into_io(const StoreError& e);

// ---- Store objects

class DocStore;

// A tenant together with a shared handle to its store. Its text form is the tenant id.
struct TenantStore {
  CurrentTenant tenant;
  std::shared_ptr<DocStore> store;
};
std::string_view display_tenant_store(const TenantStore& ts);

// A TenantStore with the resolved file of one document (made by doc_file_path).
struct DocHandle {
  TenantStore store;
  std::filesystem::path path;
};

// A document as read: its whole bytes and their version.
struct StoredDoc {
  std::string bytes;
  Version version;
};

// How a whole-document write makes its file.
struct WriteOptions {
  // Owner read and write only (0600), set on the temporary file before its first byte, so a
  // left-over temporary of a wider mode or the umask never shows the content to others.
  bool private_file = false;
};

// The interface of the store, six operations in this order. Every operation validates the key
// first (StoreError::InvalidKey, nothing touched); file-system failures are StoreError::Storage.
class DocStore {
 public:
  virtual ~DocStore() = default;
  // Nothing when the document does not exist. Takes no lock.
  virtual Expected<std::optional<StoredDoc>, StoreError> doc_read(const TenantStore& ts, const StateKey& key) = 0;
  // Writes only when the current version equals `expected` (absent: the file must not exist).
  virtual Expected<Version, StoreError> doc_write_versioned(const TenantStore& ts, const StateKey& key,
                                                            Version expected, std::string_view bytes) = 0;
  // Replaces the document whole, whatever its version.
  virtual Expected<Version, StoreError> doc_write(const TenantStore& ts, const StateKey& key,
                                                  std::string_view bytes, WriteOptions options = {}) = 0;
  // Appends the bytes in one write, creating folders and the file as needed, and flushes them to
  // the disk before it returns; a failed append leaves the file as it was.
  virtual Expected<void, StoreError> doc_append(const TenantStore& ts, const StateKey& key,
                                                std::string_view bytes) = 0;
  // The days (YYYY-MM-DD) with a day log of this kind, ascending.
  virtual Expected<std::vector<std::string>, StoreError> doc_list_kind(const TenantStore& ts, LogKind kind) = 0;
  // Files below the prefix folder as '/'-joined relative paths, ascending by bytes; symbolic
  // links are listed and not entered.
  virtual Expected<std::vector<std::string>, StoreError> doc_list_prefix(const TenantStore& ts,
                                                                         std::string_view prefix) = 0;
};

// The file-system store rooted at a directory.
class FsDocStore final : public DocStore {
 public:
  explicit FsDocStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  Expected<std::optional<StoredDoc>, StoreError> doc_read(const TenantStore& ts, const StateKey& key) override;
  Expected<Version, StoreError> doc_write_versioned(const TenantStore& ts, const StateKey& key, Version expected,
                                                    std::string_view bytes) override;
  Expected<Version, StoreError> doc_write(const TenantStore& ts, const StateKey& key, std::string_view bytes,
                                          WriteOptions options = {}) override;
  Expected<void, StoreError> doc_append(const TenantStore& ts, const StateKey& key,
                                        std::string_view bytes) override;
  Expected<std::vector<std::string>, StoreError> doc_list_kind(const TenantStore& ts, LogKind kind) override;
  Expected<std::vector<std::string>, StoreError> doc_list_prefix(const TenantStore& ts,
                                                                 std::string_view prefix) override;

 private:
  std::filesystem::path root_;
};

// ---- The operations as free functions over a TenantStore (forward to its store).

Expected<std::optional<StoredDoc>, StoreError> doc_read(const TenantStore& ts, const StateKey& key);
Expected<Version, StoreError> doc_write_versioned(const TenantStore& ts, const StateKey& key, Version expected,
                                                  std::string_view bytes);
Expected<Version, StoreError> doc_write(const TenantStore& ts, const StateKey& key, std::string_view bytes,
                                        WriteOptions options = {});
Expected<void, StoreError> doc_append(const TenantStore& ts, const StateKey& key, std::string_view bytes);
Expected<std::vector<std::string>, StoreError> doc_list_kind(const TenantStore& ts, LogKind kind);
Expected<std::vector<std::string>, StoreError> doc_list_prefix(const TenantStore& ts, std::string_view prefix);

// Appends the record and one line feed as a single append (one write of the whole line).
Expected<void, StoreError> append_doc_line(const TenantStore& ts, const StateKey& key, std::string_view line);

// ---- Supporting operations

// The tenant "local" with a new file-system store rooted at `data_dir`. Touches no file.
TenantStore open_local_tenant(const std::filesystem::path& data_dir);
// The store of any tenant rooted at `data_dir` (a new store object each call).
TenantStore open_tenant(const std::filesystem::path& data_dir, CurrentTenant tenant);

// "local": the root itself; any other tenant: root/tenants/<id>.
std::filesystem::path tenant_dir(const std::filesystem::path& root, const CurrentTenant& tenant);
// tenant_dir joined with key_file_name, or the key's refusal message.
Expected<std::filesystem::path, std::string> doc_path(const std::filesystem::path& root, const CurrentTenant& tenant,
                                                      const StateKey& key);
// doc_path below `base` for the store's tenant; an invalid key gives base/"invalid-key".
std::filesystem::path doc_file_path(const TenantStore& ts, const std::filesystem::path& base, const StateKey& key);

// The temporary sibling through which `path` is written: the old extension followed by ".tmp"
// ("plan.json" -> "plan.json.tmp"); a name without extension uses "bin" ("notify-routes" ->
// "notify-routes.bin.tmp", ".env" -> ".env.bin.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// The step of an atomic write that failed.
enum class AtomicWriteStep {
  Folders,    // creating the missing parent folders
  Temporary,  // creating, writing, flushing or closing the temporary sibling
  Rename,     // renaming it over the target, or flushing the folder after the rename
};
struct AtomicWriteError {
  AtomicWriteStep step = AtomicWriteStep::Temporary;
  IoError error;
};

// Creates missing parent folders, writes the bytes to the temporary sibling, flushes it to the
// disk, renames it over `path` and flushes the folder. On failure the target is untouched and
// the error names the step. Holds the path's process-wide write lock, so it never interleaves
// with the store's writers of the same file.
Expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                                                    WriteOptions options = {});
// write_atomic_steps with the I/O error alone.
Expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                     WriteOptions options = {});

}  // namespace qel
