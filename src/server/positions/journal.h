#pragma once
// The position-event journal and the other JSON-lines logs of a tenant: appends under the
// process-wide write lock of the file, and the text reader shared by the book and the decision
// log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/text.h"
#include "core/wall_clock.h"
#include "server/positions/event.h"
#include "store/doc_store.h"
#include "store/io_error.h"
#include "store/path_lock.h"

namespace qel::positions {

// Holds the write lock of one log file of a tenant for its lifetime, so that a caller can read
// the file, decide and append without another writer of the process in between (every store
// writer of the same file takes the same lock).
class LogAppender {
 public:
  // Resolves the key's file; an invalid key is refused before any lock is taken.
  static Expected<LogAppender, StoreError> open(const TenantStore& ts, const StateKey& key);

  LogAppender(LogAppender&&) = default;
  const std::filesystem::path& path() const { return path_; }

  // The file's bytes; nothing when it does not exist.
  Expected<std::optional<std::string>, IoError> read() const;

  // Appends the line and a line feed with one write and returns once it is on the disk. When the
  // file's last byte is not a line feed (a hand edit), the same write starts with one, so the two
  // lines stay apart. A write that fails or stops short is cut back to the old length and
  // reported.
  Expected<void, IoError> append_line(std::string_view line) const;

 private:
  LogAppender(std::filesystem::path path, std::filesystem::path resolved)
      : path_(std::move(path)), lock_(std::make_unique<store_detail::PathLock>(resolved)) {}
  std::filesystem::path path_;
  std::unique_ptr<store_detail::PathLock> lock_;
};

// Appends one line to a tenant's log through the file's lock (see LogAppender::append_line).
Expected<void, IoError> append_log_line(const TenantStore& ts, const StateKey& key, std::string_view line);

// Appends the event's line to the tenant's "positions.jsonl".
Expected<void, IoError> append_position_event(const TenantStore& ts, const PositionEvent& event);
// The same with the event's time replaced by `at_ms`.
Expected<void, IoError> record_position_event(const TenantStore& ts, PositionEvent event, std::int64_t at_ms);

// The installation's own journal: tenant "local" at the data directory, with the path of its
// "positions.jsonl". Touches no file.
DocHandle open_position_journal(const std::filesystem::path& data_dir);

// A stored document as text, invalid UTF-8 replaced by U+FFFD; absent or unreadable: "".
std::string read_doc_text(const TenantStore& ts, const StateKey& key);

// Calls f(line) for each line of a stored document as read_doc_text and for_each_line would
// give them, reading the file store's file in pieces; f returns false to stop. Absent gives no
// lines (Read); a document that cannot be read to its end gives Unreadable, possibly after some
// lines.
enum class DocLines { Read, Unreadable };
DocLines for_each_doc_line(const TenantStore& ts, const StateKey& key,
                           const std::function<bool(std::string_view)>& f);

using qel::utf8_lossy;
using qel::wall_clock_ms;

}  // namespace qel::positions
