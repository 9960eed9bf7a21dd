#include "server/positions/journal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/text.h"
#include "server/positions/book.h"
#include "store/file_io.h"
#include "store/utf8_scan.h"

namespace qel::positions {
namespace {

namespace fs = std::filesystem;

// The root of the tenant's store; only the file-system store has one.
const FsDocStore* fs_store(const TenantStore& ts) { return dynamic_cast<const FsDocStore*>(ts.store.get()); }

}  // namespace

Expected<LogAppender, StoreError> LogAppender::open(const TenantStore& ts, const StateKey& key) {
  const FsDocStore* store = fs_store(ts);
  if (!store) return unexpected(StoreError::storage(IoError::other("the store keeps no files")));
  auto path = doc_path(store->root(), ts.tenant, key);
  if (!path) return unexpected(StoreError::invalid_key(std::move(path).error()));
  fs::path resolved = store_detail::resolve_for_lock(*path);
  return LogAppender(std::move(*path), std::move(resolved));
}

Expected<std::optional<std::string>, IoError> LogAppender::read() const {
  auto bytes = store_detail::read_whole_file(path_);
  if (!bytes) {
    if (bytes.error().kind == IoError::Kind::Os && bytes.error().code == ENOENT) return std::optional<std::string>();
    return unexpected(std::move(bytes).error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Expected<void, IoError> LogAppender::append_line(std::string_view line) const {
  std::string record;
  record.reserve(line.size() + 1);
  record += line;
  record += '\n';
  return store_detail::append_file(path_, record, true);
}

Expected<void, IoError> append_log_line(const TenantStore& ts, const StateKey& key, std::string_view line) {
  auto appender = LogAppender::open(ts, key);
  if (!appender) return unexpected(store_error_into_io(appender.error()));
  return appender->append_line(line);
}

Expected<void, IoError> append_position_event(const TenantStore& ts, const PositionEvent& event) {
  std::string text;
  write_line(text, line_from_event(event));
  return append_log_line(ts, StateKey{StateKey::Positions{}}, text);
}

Expected<void, IoError> record_position_event(const TenantStore& ts, PositionEvent event, std::int64_t at_ms) {
  event.at_ms = at_ms;
  return append_position_event(ts, event);
}

DocHandle open_position_journal(const std::filesystem::path& data_dir) {
  TenantStore ts = open_local_tenant(data_dir);
  fs::path path = doc_file_path(ts, data_dir, StateKey{StateKey::Positions{}});
  return DocHandle{std::move(ts), std::move(path)};
}

std::string read_doc_text(const TenantStore& ts, const StateKey& key) {
  // The file store's document is read straight from its file: the content version that the
  // store's read computes over every byte is not needed here.
  if (const FsDocStore* store = fs_store(ts)) {
    auto path = doc_path(store->root(), ts.tenant, key);
    if (!path) return std::string();
    auto bytes = store_detail::read_whole_file(*path);
    return bytes ? utf8_lossy(std::move(*bytes)) : std::string();
  }
  auto doc = doc_read(ts, key);
  if (!doc || !*doc) return std::string();
  return utf8_lossy(std::move((*doc)->bytes));
}

namespace {

// One line as the whole-text reader gives it: invalid UTF-8 replaced. A line feed is never part
// of a UTF-8 sequence, so replacing line by line equals replacing the whole text.
bool deliver(std::string_view line, const std::function<bool(std::string_view)>& f) {
  store_detail::Utf8Fault fault;
  if (store_detail::scan_utf8(line.data(), line.size(), fault)) return f(line);
  const std::string fixed = utf8_lossy(std::string(line));
  return f(fixed);
}

}  // namespace

DocLines for_each_doc_line(const TenantStore& ts, const StateKey& key,
                           const std::function<bool(std::string_view)>& f) {
  const FsDocStore* store = fs_store(ts);
  if (!store) {
    bool go = true;
    for_each_line(read_doc_text(ts, key), [&](std::string_view line) { go = go && f(line); });
    return DocLines::Read;
  }
  auto path = doc_path(store->root(), ts.tenant, key);
  if (!path) return DocLines::Read;  // an invalid key reads as the empty text
  store_detail::Fd fd(store_detail::open_retry(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? DocLines::Read : DocLines::Unreadable;
  std::string buf(std::size_t{1} << 20, '\0');
  std::size_t have = 0;  // bytes at the front of buf not yet split into lines
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // one line longer than the buffer
    ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DocLines::Unreadable;
    }
    if (n == 0) break;
    const std::size_t end = have + static_cast<std::size_t>(n);
    std::size_t pos = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + pos, '\n', end - pos);
      if (!nl) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      std::string_view line(buf.data() + pos, at - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!deliver(line, f)) return DocLines::Read;
      pos = at + 1;
    }
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    have = end - pos;
  }
  if (have > 0) deliver(std::string_view(buf.data(), have), f);  // the last line, without a line feed
  return DocLines::Read;
}

}  // namespace qel::positions
