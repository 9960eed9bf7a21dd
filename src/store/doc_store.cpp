/*
 * Keeps each tenant's documents as files under a data root. Keys map to file names and tenants to
 * folders; a local tenant uses the root itself and others use tenants/<id>. Every whole-file write
 * goes to a temporary file that is flushed, renamed into place, and followed by a flush of its
 * folder. Versions are FNV-1a hashes of the bytes, which lets doc_write_versioned refuse a write
 * when the file found differs from the expected version. Writes and appends hold a lock on the
 * resolved path across their whole sequence. The free functions dispatch through the TenantStore's
 * store, which open_tenant sets to an FsDocStore.
 */
#include "store/doc_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/fnv.h"
#include "core/text.h"
#include "store/file_io.h"
#include "store/path_lock.h"

namespace qel {

namespace fs = std::filesystem;
using store_detail::PathLock;
using store_detail::resolve_for_lock;

// ---- Versions, keys, errors

Version version_of(std::string_view bytes) {
  // A hash of 0 is bumped to 1, so no version computed from bytes has the value 0.
  std::uint64_t h = fnv1a64(bytes);
  return Version{h == 0 ? 1 : h};
}

std::string version_text(Version v) {
  if (v.absent()) return "absent";
  // Always 16 lowercase hex digits, zero-padded: 255 gives "00000000000000ff".
  return fmt::format("{:016x}", v.value);
}

std::string_view log_kind_folder(LogKind kind) {
  switch (kind) {
    case LogKind::Decisions:
      return "decisions";
    case LogKind::Detections:
      return "detections";
    case LogKind::Observations:
      return "observations";
  }
  // Reached only for a value outside the three enumerators.
  return "decisions";
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks shape only: ten characters, dashes at positions 4 and 7, digits elsewhere. "9999-99-99"
// passes.
bool is_day_shape(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(d[i])) return false;
  return true;
}

// A relative path of plain components separated by '/': no leading '/', no "..", no "." as the
// first component, no backslash, no ':' and no NUL (which would cut the name short).
bool is_plain_relative(std::string_view p) {
  // Empty components are allowed, so "a//b" and "a/" pass. "." is refused only before the first
  // non-empty component: "./a" fails but "a/./b" passes. Any ".." fails, as in "a/..".
  if (p.empty() || p.front() == '/') return false;
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  bool first = true;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") return false;
    if (first && part == ".") return false;
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return true;
}

std::string plain_path_refusal(std::string_view p) { return debug_quote(p) + " must be a plain relative path"; }

}  // namespace

// Fixed keys map to fixed names. A log key becomes "<kind folder>/<day>.jsonl" once the day has
// the right shape. A file key is passed through only if it is a plain relative path.
Expected<std::string, std::string> key_file_name(const StateKey& key) {
  struct Visitor {
    Expected<std::string, std::string> operator()(const StateKey::Plan&) const { return std::string("plan.json"); }
    Expected<std::string, std::string> operator()(const StateKey::Canvas&) const { return std::string("canvas.json"); }
    Expected<std::string, std::string> operator()(const StateKey::Positions&) const {
      return std::string("positions.jsonl");
    }
    Expected<std::string, std::string> operator()(const StateKey::NightMode&) const {
      return std::string("night-mode.json");
    }
    Expected<std::string, std::string> operator()(const StateKey::SpentAlerts&) const {
      return std::string("spent-alerts.json");
    }
    Expected<std::string, std::string> operator()(const StateKey::Log& k) const {
      if (!is_day_shape(k.day)) return unexpected(debug_quote(k.day) + " is not a YYYY-MM-DD day");
      return fmt::format("{}/{}.jsonl", log_kind_folder(k.kind), k.day);
    }
    Expected<std::string, std::string> operator()(const StateKey::File& k) const {
      if (!is_plain_relative(k.path)) return unexpected(plain_path_refusal(k.path));
      return k.path;
    }
  };
  return std::visit(Visitor{}, key.value);
}

StoreError StoreError::stale(Version expected, Version found) {
  StoreError e;
  e.kind = Kind::Stale;
  e.expected = expected;
  e.found = found;
  return e;
}

StoreError StoreError::invalid_key(std::string message) {
  StoreError e;
  e.kind = Kind::InvalidKey;
  e.message = std::move(message);
  return e;
}

StoreError StoreError::storage(IoError io) {
  StoreError e;
  e.kind = Kind::Storage;
  e.io = std::move(io);
  return e;
}

std::string store_error_text(const StoreError& e) {
  switch (e.kind) {
    case StoreError::Kind::Stale:
      return fmt::format("stale write refused: expected version {}, found {}", version_text(e.expected),
                         version_text(e.found));
    case StoreError::Kind::InvalidKey:
      return "invalid state key: " + e.message;
    case StoreError::Kind::Storage:
      return "state storage: " + e.io.message;
  }
  return e.message;
}

// Storage errors keep their own IoError; stale and invalid-key errors become a generic IoError
// that carries the text.
IoError store_error_into_io(const StoreError& e) {
  if (e.kind == StoreError::Kind::Storage) return e.io;
  return IoError::other(store_error_text(e));
}

// ---- Paths

std::string_view display_tenant_store(const TenantStore& ts) { return display_tenant(ts.tenant); }

fs::path tenant_dir(const fs::path& root, const CurrentTenant& tenant) {
  if (tenant.is_local()) return root;
  return root / "tenants" / tenant.id;
}

// The tenant id and the key are both checked before any path is built. Either failure returns the
// error text.
Expected<fs::path, std::string> doc_path(const fs::path& root, const CurrentTenant& tenant, const StateKey& key) {
  // A tenant id names a folder; one that was never validated must not reach the file system.
  if (auto id = validate_tenant_id(tenant.id); !id) return unexpected(tenant_id_error_text(id.error()));
  auto name = key_file_name(key);
  if (!name) return unexpected(std::move(name).error());
  return tenant_dir(root, tenant) / *name;
}

fs::path doc_file_path(const TenantStore& ts, const fs::path& base, const StateKey& key) {
  auto p = doc_path(base, ts.tenant, key);
  // Falls back to a fixed path inside base instead of failing when the tenant or key is refused.
  if (!p) return base / "invalid-key";
  return *p;
}

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  // "plan.json" gives "plan.json.tmp"; a name without an extension, such as "notes", gives
  // "notes.bin.tmp".
  tmp += path.filename().has_extension() ? ".tmp" : ".bin.tmp";
  return tmp;
}

namespace {

using store_detail::append_file;
using store_detail::create_parents;
using store_detail::Fd;
using store_detail::fsync_retry;
using store_detail::open_retry;
using store_detail::sync_parent;
using store_detail::write_all;

StoreError storage(IoError io) { return StoreError::storage(std::move(io)); }

// write_atomic_steps without taking the path's lock (the caller holds it).
Expected<void, AtomicWriteError> write_atomic_locked(const fs::path& path, std::string_view bytes,
                                                     WriteOptions options) {
  // Each failure is tagged with the step it happened in. Until the rename, the target file is
  // untouched and only the temporary may be left behind.
  auto fail = [](AtomicWriteStep step, IoError e) { return unexpected(AtomicWriteError{step, std::move(e)}); };
  auto fail_errno = [&](AtomicWriteStep step, int err) { return fail(step, IoError::from_errno(err)); };
  if (auto made = create_parents(path); !made) return fail(AtomicWriteStep::Folders, std::move(made).error());
  const fs::path tmp = temp_path_for(path);
  // O_TRUNC empties a temporary left over from an earlier failed write. Mode 0600 applies to
  // private files and 0666 otherwise, both subject to the umask.
  Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.private_file ? 0600 : 0666));
  if (fd.get() < 0) return fail_errno(AtomicWriteStep::Temporary, errno);
  // A left-over temporary keeps its old mode through O_CREAT: set it before the first byte.
  if (options.private_file && ::fchmod(fd.get(), 0600) != 0) return fail_errno(AtomicWriteStep::Temporary, errno);
  if (int err = write_all(fd.get(), bytes)) return fail_errno(AtomicWriteStep::Temporary, err);
  if (int err = fsync_retry(fd.get())) return fail_errno(AtomicWriteStep::Temporary, err);
  // The close is checked too, because close can report a write error.
  if (int err = fd.close_checked()) return fail_errno(AtomicWriteStep::Temporary, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_errno(AtomicWriteStep::Rename, errno);
  // The rename lives in the folder: flush it too, or a power cut can bring the old file back.
  if (auto synced = sync_parent(path); !synced) return fail(AtomicWriteStep::Rename, std::move(synced).error());
  return {};
}

StoreError storage(AtomicWriteError e) { return storage(std::move(e.error)); }

}  // namespace

// The public form takes the path's lock around the write, so it cannot interleave with store
// writes to the same file.
Expected<void, AtomicWriteError> write_atomic_steps(const fs::path& path, std::string_view bytes,
                                                    WriteOptions options) {
  PathLock lock(resolve_for_lock(path));
  return write_atomic_locked(path, bytes, options);
}

Expected<void, IoError> write_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  auto w = write_atomic_steps(path, bytes, options);
  // Drops which step failed and keeps only the I/O error.
  if (!w) return unexpected(std::move(w.error().error));
  return {};
}

// ---- The file-system store

namespace {

// The current content of a file: nothing when it does not exist.
Expected<std::optional<StoredDoc>, StoreError> read_doc_file(const fs::path& path) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) {
    // A missing file is "no document", not an error. Any other read failure is a storage error.
    if (bytes.error().kind == IoError::Kind::Os && bytes.error().code == ENOENT)
      return std::optional<StoredDoc>();
    return unexpected(storage(std::move(bytes).error()));
  }
  Version v = version_of(*bytes);
  return std::optional<StoredDoc>(StoredDoc{std::move(*bytes), v});
}

Expected<fs::path, StoreError> resolve(const fs::path& root, const TenantStore& ts, const StateKey& key) {
  auto p = doc_path(root, ts.tenant, key);
  if (!p) return unexpected(StoreError::invalid_key(std::move(p).error()));
  return std::move(*p);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Expected<std::optional<StoredDoc>, StoreError> FsDocStore::doc_read(const TenantStore& ts, const StateKey& key) {
  auto path = resolve(root_, ts, key);
  if (!path) return unexpected(std::move(path).error());
  return read_doc_file(*path);
}

// Compare-and-swap under the path lock: the version of the file as found, or the absent version
// when there is none, must equal `expected`. Passing the absent version therefore writes only if
// no file exists yet. The new version is computed from the bytes written.
Expected<Version, StoreError> FsDocStore::doc_write_versioned(const TenantStore& ts, const StateKey& key,
                                                              Version expected, std::string_view bytes) {
  auto path = resolve(root_, ts, key);
  if (!path) return unexpected(std::move(path).error());
  PathLock lock(resolve_for_lock(*path));
  auto current = read_doc_file(*path);
  if (!current) return unexpected(std::move(current).error());
  Version found = *current ? (*current)->version : kAbsentVersion;
  if (found != expected) return unexpected(StoreError::stale(expected, found));
  if (auto w = write_atomic_locked(*path, bytes, {}); !w) return unexpected(storage(std::move(w).error()));
  return version_of(bytes);
}

Expected<Version, StoreError> FsDocStore::doc_write(const TenantStore& ts, const StateKey& key,
                                                    std::string_view bytes, WriteOptions options) {
  auto path = resolve(root_, ts, key);
  if (!path) return unexpected(std::move(path).error());
  PathLock lock(resolve_for_lock(*path));
  // Unconditional replace: no version check, only the lock and the atomic write.
  if (auto w = write_atomic_locked(*path, bytes, options); !w) return unexpected(storage(std::move(w).error()));
  return version_of(bytes);
}

Expected<void, StoreError> FsDocStore::doc_append(const TenantStore& ts, const StateKey& key,
                                                  std::string_view bytes) {
  auto path = resolve(root_, ts, key);
  if (!path) return unexpected(std::move(path).error());
  // The lock serialises this append with writes and other appends to the same file.
  PathLock lock(resolve_for_lock(*path));
  if (auto done = append_file(*path, bytes, false); !done) return unexpected(storage(std::move(done).error()));
  return {};
}

Expected<std::vector<std::string>, StoreError> FsDocStore::doc_list_kind(const TenantStore& ts, LogKind kind) {
  // This path does not go through doc_path, so the tenant id is validated here before it names a
  // folder.
  if (auto id = validate_tenant_id(ts.tenant.id); !id)
    return unexpected(StoreError::invalid_key(tenant_id_error_text(id.error())));
  fs::path dir = tenant_dir(root_, ts.tenant) / log_kind_folder(kind);
  std::vector<std::string> days;
  DirPtr d(::opendir(dir.c_str()));
  if (!d) {
    // A kind that has no folder yet lists as empty.
    if (errno == ENOENT) return days;
    return unexpected(storage(IoError::from_errno(errno)));
  }
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    // Only names of exactly "<day>.jsonl" (16 characters) are kept; anything else in the folder is
    // ignored. Fixed-width days sort in time order as strings.
    if (name.size() == 16 && is_day_shape(name.substr(0, 10)) && name.substr(10) == ".jsonl")
      days.emplace_back(name.substr(0, 10));
  }
  std::sort(days.begin(), days.end());
  return days;
}

Expected<std::vector<std::string>, StoreError> FsDocStore::doc_list_prefix(const TenantStore& ts,
                                                                           std::string_view prefix) {
  // The prefix is checked as a file key, so it must be a plain relative path. An empty prefix is
  // refused as an invalid key.
  auto start = resolve(root_, ts, StateKey{StateKey::File{std::string(prefix)}});
  if (!start) return unexpected(std::move(start).error());
  std::vector<std::string> names;
  // (folder on disk, its path relative to the start folder)
  std::vector<std::pair<fs::path, std::string>> stack;
  // Depth-first walk with an explicit stack. Names are returned relative to the prefix folder,
  // sorted, and a missing folder anywhere is skipped.
  stack.emplace_back(*start, std::string());
  while (!stack.empty()) {
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    DirPtr d(::opendir(dir.c_str()));
    if (!d) {
      if (errno == ENOENT) continue;
      return unexpected(storage(IoError::from_errno(errno)));
    }
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      struct stat st {};
      // The entry's own metadata: a link to a folder is listed, never entered.
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        stack.emplace_back(dir / name, std::move(child));
      } else {
        names.push_back(std::move(child));
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Free functions

Expected<std::optional<StoredDoc>, StoreError> doc_read(const TenantStore& ts, const StateKey& key) {
  return ts.store->doc_read(ts, key);
}
Expected<Version, StoreError> doc_write_versioned(const TenantStore& ts, const StateKey& key, Version expected,
                                                  std::string_view bytes) {
  return ts.store->doc_write_versioned(ts, key, expected, bytes);
}
Expected<Version, StoreError> doc_write(const TenantStore& ts, const StateKey& key, std::string_view bytes,
                                        WriteOptions options) {
  return ts.store->doc_write(ts, key, bytes, options);
}
Expected<void, StoreError> doc_append(const TenantStore& ts, const StateKey& key, std::string_view bytes) {
  return ts.store->doc_append(ts, key, bytes);
}
Expected<std::vector<std::string>, StoreError> doc_list_kind(const TenantStore& ts, LogKind kind) {
  return ts.store->doc_list_kind(ts, kind);
}
Expected<std::vector<std::string>, StoreError> doc_list_prefix(const TenantStore& ts, std::string_view prefix) {
  return ts.store->doc_list_prefix(ts, prefix);
}

Expected<void, StoreError> append_doc_line(const TenantStore& ts, const StateKey& key, std::string_view line) {
  // The line and its newline go out in one append, so they land together under the path lock.
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  return doc_append(ts, key, record);
}

TenantStore open_local_tenant(const fs::path& data_dir) { return open_tenant(data_dir, local_identity()); }

TenantStore open_tenant(const fs::path& data_dir, CurrentTenant tenant) {
  // Every tenant opened this way gets its own FsDocStore over the same data directory.
  return TenantStore{std::move(tenant), std::make_shared<FsDocStore>(data_dir)};
}

}  // namespace qel
