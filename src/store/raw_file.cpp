#include "store/raw_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "store/file_io.h"
#include "store/raw_blocks.h"
#include "store/utf8_scan.h"

namespace qel {

namespace {

using store_detail::Utf8Fault;

constexpr std::size_t kReadChunk = 64 * 1024;    // output of one inflate call
constexpr unsigned kMaxAvailIn = 1u << 30;       // input handed to zlib per refill

// ---- Timestamps: optional sign, ASCII digits, signed 64-bit range.

bool parse_timestamp(const char* p, std::size_t n, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (n > 0 && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    i = 1;
  }
  if (i == n) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// ---- Line handling shared by both passes.

enum class LineVerdict { Ok, Empty, NoTab, BadTimestamp };

// One line without its line feed (a carriage return before the feed already removed).
inline LineVerdict split_line(const char* p, std::size_t n, RawLine& out, std::size_t& tab) {
  if (n == 0) return LineVerdict::Empty;
  const void* t = std::memchr(p, '\t', n);
  if (!t) return LineVerdict::NoTab;
  tab = static_cast<std::size_t>(static_cast<const char*>(t) - p);
  if (!parse_timestamp(p, tab, out.timestamp)) return LineVerdict::BadTimestamp;
  out.payload = std::string_view(p + tab + 1, n - tab - 1);
  return LineVerdict::Ok;
}

// Turns complete lines of the text into RawLines, remembering the first fault in the order the
// read reports them (invalid UTF-8 anywhere wins over a bad line).
class LineParser {
 public:
  LineParser(std::string_view path, RawFile& out) : path_(path), out_(out) {}

  // [p, p+n): whole lines, each ended by a line feed; `n` may be 0.
  void complete_lines(const char* p, std::size_t n) {
    if (utf8_error_) return;
    Utf8Fault fault;
    if (!store_detail::scan_utf8(p, n, fault)) {
      utf8_error_ = store_detail::utf8_fault_text(fault, text_offset_);
      return;
    }
    text_offset_ += n;
    const char* end = p + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      std::size_t len = static_cast<std::size_t>(lf - p);
      if (len > 0 && p[len - 1] == '\r') --len;
      one_line(p, len);
      p = lf + 1;
    }
  }

  // The final line of a text that does not end with a line feed.
  void final_line(const char* p, std::size_t n) {
    if (utf8_error_) return;
    Utf8Fault fault;
    if (!store_detail::scan_utf8(p, n, fault)) {
      utf8_error_ = store_detail::utf8_fault_text(fault, text_offset_);
      return;
    }
    text_offset_ += n;
    one_line(p, n);
  }

  // The first fault, if any: the UTF-8 one first, then the first bad line.
  std::optional<IoError> fault() const {
    if (utf8_error_) return IoError::invalid_data(*utf8_error_);
    if (line_error_) return IoError::invalid_data(*line_error_);
    return std::nullopt;
  }

 private:
  void one_line(const char* p, std::size_t n) {
    std::uint64_t index = line_index_++;
    if (line_error_) return;  // the read fails anyway; keep counting for nothing else
    RawLine line;
    std::size_t tab = 0;
    switch (split_line(p, n, line, tab)) {
      case LineVerdict::Ok:
        out_.lines.push_back(line);
        return;
      case LineVerdict::Empty:
        return;
      case LineVerdict::NoTab:
        line_error_ = fmt::format("{}: line {} has no tab separator", path_, index);
        return;
      case LineVerdict::BadTimestamp:
        line_error_ = fmt::format("{}: line {} bad timestamp {}", path_, index,
                                  debug_quote(std::string_view(p, tab)));
        return;
    }
  }

  std::string_view path_;
  RawFile& out_;
  std::uint64_t line_index_ = 0;
  std::size_t text_offset_ = 0;
  std::optional<std::string> utf8_error_;
  std::optional<std::string> line_error_;
};

// ---- zlib plumbing

class Inflater {
 public:
  Inflater() {
    std::memset(&s_, 0, sizeof s_);
    ok_ = inflateInit2(&s_, 15 + 16) == Z_OK;  // gzip members only
  }
  ~Inflater() {
    if (ok_) inflateEnd(&s_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }

  // Starts a member at `p` with `n` input bytes following.
  void start(const unsigned char* p, std::size_t n) {
    inflateReset(&s_);
    in_ = p;
    left_ = n;
    s_.avail_in = 0;
    refill();
  }
  void next_member() { inflateReset(&s_); }
  // Input bytes not yet handed to or consumed by zlib.
  std::size_t input_left() const { return left_ + s_.avail_in; }

  // Inflates into [out, out+cap); `produced` receives the byte count.
  int run(char* out, std::size_t cap, std::size_t& produced) {
    refill();
    s_.next_out = reinterpret_cast<Bytef*>(out);
    s_.avail_out = static_cast<uInt>(cap);
    int rc = inflate(&s_, Z_NO_FLUSH);
    produced = cap - s_.avail_out;
    return rc;
  }

 private:
  void refill() {
    if (s_.avail_in == 0 && left_ > 0) {
      unsigned take = left_ > kMaxAvailIn ? kMaxAvailIn : static_cast<unsigned>(left_);
      s_.next_in = const_cast<Bytef*>(in_);
      s_.avail_in = take;
      in_ += take;
      left_ -= take;
    }
  }

  z_stream s_;
  bool ok_ = false;
  const unsigned char* in_ = nullptr;
  std::size_t left_ = 0;
};

// ---- Handing complete lines to the parser

constexpr std::size_t kThreadedInput = 1 << 20;  // compressed size from which a helper parses
constexpr std::size_t kWakeBatch = 4;             // regions queued before the helper is woken

struct Region {
  const char* p;
  std::size_t n;
  double scale;  // > 0 once: the file's size over the input consumed so far
};

// Parses regions of whole lines in order, on a helper thread for large files so that parsing
// overlaps the decompression of the next chunks. The producer only ever appends to the text
// behind the regions it has handed over, so the two threads never touch the same bytes.
class LineFeed {
 public:
  LineFeed(LineParser& parser, RawFile& out, bool threaded) : parser_(parser), out_(out) {
    if (threaded) worker_ = std::thread([this] { run(); });
  }
  ~LineFeed() { stop(); }
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  void push(const Region& r) {
    if (!worker_.joinable()) {
      consume(r);
      return;
    }
    bool wake;
    {
      std::lock_guard<std::mutex> g(mutex_);
      pending_.push_back(r);
      wake = sleeping_ && pending_.size() >= kWakeBatch;
    }
    if (wake) cv_.notify_one();
  }

  // Waits until every region is parsed; rethrows what the helper could not finish with.
  void finish() {
    stop();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }

  void consume(const Region& r) {
    parser_.complete_lines(r.p, r.n);
    if (r.scale > 0) {
      // Guess the line count of the file from its first lines, so that the list grows once or
      // twice instead of twenty times.
      double guess = static_cast<double>(out_.lines.size()) * r.scale * 1.05;
      out_.lines.reserve(static_cast<std::size_t>(std::min(guess, 1e8)));
    }
  }

  void run() {
    std::vector<Region> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mutex_);
        sleeping_ = true;
        cv_.wait(l, [&] { return closed_ || pending_.size() >= kWakeBatch; });
        sleeping_ = false;
        if (pending_.empty()) return;
        batch.swap(pending_);
      }
      for (const Region& r : batch) {
        if (failure_) break;
        try {
          consume(r);
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
      batch.clear();
    }
  }

  LineParser& parser_;
  RawFile& out_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Region> pending_;
  bool closed_ = false;
  bool sleeping_ = false;
  std::exception_ptr failure_;
};

std::size_t first_block_size(std::size_t input) {
  return std::clamp<std::size_t>(input * 8, 4 * kReadChunk, store_detail::kRawBlockSize);
}

enum class FirstPass { Clean, Truncated, Damaged };

// Decompresses the members one after the other straight into payload storage; each chunk's
// whole lines go to the parser while they are still in cache.
FirstPass first_pass(std::string_view bytes, RawFile& out, LineParser& parser) {
  Inflater z;
  if (!z.ok()) throw std::bad_alloc();  // the only way zlib's set-up fails
  z.start(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  store_detail::BlockWriter w(out, first_block_size(bytes.size()));
  LineFeed feed(parser, out, bytes.size() >= kThreadedInput);
  bool hinted = false;
  FirstPass result = FirstPass::Clean;

  for (;;) {
    char* at = w.room(kReadChunk);
    std::size_t produced = 0;
    int rc = z.run(at, kReadChunk, produced);
    if (produced > 0) {
      w.advance(produced);
      if (const void* last = memrchr(at, '\n', produced)) {
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - w.base()) + 1;
        double scale = 0;
        if (!hinted) {
          hinted = true;
          std::size_t consumed = bytes.size() - z.input_left();
          if (consumed > 0) scale = static_cast<double>(bytes.size()) / static_cast<double>(consumed);
        }
        feed.push({w.base() + w.mark(), end - w.mark(), scale});
        w.set_mark(end);
      }
    }
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      if (z.input_left() == 0) break;  // the input ended cleanly after a whole member
      z.next_member();
      continue;
    }
    if (rc == Z_BUF_ERROR) {  // no progress possible: the input ended inside a member or header
      result = FirstPass::Truncated;
      break;
    }
    feed.finish();
    return FirstPass::Damaged;  // corrupt header, corrupt data, checksum mismatch
  }
  feed.finish();

  // A cut-off file's unfinished last line is dropped before any check of its bytes.
  if (result == FirstPass::Clean && w.mark() < w.used()) parser.final_line(w.base() + w.mark(), w.used() - w.mark());
  return result;
}

// Decompresses one member at `p` onto the end of the text; true when it ended without error.
bool inflate_member(Inflater& z, const unsigned char* p, std::size_t n, store_detail::BlockWriter& w) {
  z.start(p, n);
  for (;;) {
    char* at = w.room(kReadChunk);
    std::size_t produced = 0;
    int rc = z.run(at, kReadChunk, produced);
    w.advance(produced);
    if (rc == Z_OK) continue;
    return rc == Z_STREAM_END;
  }
}

// The lines of one salvaged member's kept output: valid UTF-8, at least one line, and every line
// (an empty one included) a timestamp and a tab. Appends the lines to `lines` only when all pass.
bool member_lines(const char* p, std::size_t n, std::vector<RawLine>& lines) {
  Utf8Fault fault;
  if (n == 0 || !store_detail::scan_utf8(p, n, fault)) return false;
  std::size_t first = lines.size();
  const char* end = p + n;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    std::size_t len = static_cast<std::size_t>(lf - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    RawLine line;
    std::size_t tab = 0;
    if (split_line(p, len, line, tab) != LineVerdict::Ok) {
      lines.resize(first);
      return false;
    }
    lines.push_back(line);
    p = lf + 1;
  }
  return true;
}

// Tries a member at every offset holding 1F 8B 08, once each, and keeps the complete,
// well-formed lines of each.
void salvage(std::string_view bytes, RawFile& out) {
  out = RawFile();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  Inflater z;
  if (!z.ok()) throw std::bad_alloc();
  store_detail::BlockWriter w(out, first_block_size(size));
  std::uint64_t salvaged = 0;

  for (std::size_t off = 0; off + 3 <= size;) {
    const void* hit = std::memchr(data + off, 0x1F, size - off - 2);
    if (!hit) break;
    off = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[off + 1] != 0x8B || data[off + 2] != 0x08) {
      ++off;
      continue;
    }
    bool clean = inflate_member(z, data + off, size - off, w);
    ++off;
    const char* start = w.base() + w.mark();
    const void* last = memrchr(start, '\n', w.used() - w.mark());
    std::size_t keep = last ? static_cast<std::size_t>(static_cast<const char*>(last) - start) + 1 : 0;
    if (keep == 0 || !member_lines(start, keep, out.lines)) {
      w.rewind_to_mark();
      continue;
    }
    w.set_mark(w.mark() + keep);
    w.rewind_to_mark();  // drops what followed the member's last line feed
    if (!clean) {
      ++salvaged;
      out.truncated = true;
    }
  }
  out.salvaged = std::max<std::uint64_t>(salvaged, 1);
}
}  // namespace

Expected<RawFile, IoError> decode_raw_bytes(std::string_view bytes, std::string_view path) {
  RawFile out;
  LineParser parser(path, out);
  try {
    switch (first_pass(bytes, out, parser)) {
      case FirstPass::Clean:
        break;
      case FirstPass::Truncated:
        out.truncated = true;
        break;
      case FirstPass::Damaged:
        // Every kept member passed the line checks, so nothing is left to refuse.
        salvage(bytes, out);
        return out;
    }
  } catch (const std::bad_alloc&) {
    return unexpected(IoError::other(fmt::format("{}: not enough memory to read the file", path)));
  }
  if (auto fault = parser.fault()) return unexpected(std::move(*fault));
  return out;
}

Expected<RawFile, IoError> read_raw_file(const std::filesystem::path& path) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return decode_raw_bytes(*bytes, path.string());
}

}  // namespace qel
