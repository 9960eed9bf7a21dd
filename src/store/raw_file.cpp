#include "store/raw_file.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "store/file_io.h"
#include "store/utf8_scan.h"

namespace qel {

void raw_detail::BlockFree::operator()(char* p) const noexcept {
  if (bytes == 0)
    std::free(p);
  else
    ::munmap(p, bytes);
}

namespace {

using store_detail::Utf8Fault;

constexpr std::size_t kReadChunk = 64 * 1024;    // output of one inflate call
constexpr std::size_t kBlockSize = 8 << 20;      // payload storage block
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

constexpr std::size_t kHugePage = 2 << 20;

// A block of at least `size` bytes, uninitialised. Large blocks are mapped on huge-page
// boundaries and offered to transparent huge pages: a busy hour is hundreds of MB of text, and
// faulting it in 4 KiB at a time costs more than inflating it.
char* new_block(RawFile& file, std::size_t size) {
  if (size < kHugePage) {
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) throw std::bad_alloc();
    file.storage.emplace_back(p, raw_detail::BlockFree{0});
    return p;
  }
  size = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto addr = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > addr) ::munmap(raw, aligned - addr);
  std::size_t tail = (addr + size + kHugePage) - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* p = reinterpret_cast<char*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);
  file.storage.emplace_back(p, raw_detail::BlockFree{size});
  return p;
}

enum class FirstPass { Clean, Truncated, Damaged };

// Decompresses the members one after the other straight into payload storage and parses the
// lines of each output chunk while it is still in cache.
FirstPass first_pass(std::string_view bytes, RawFile& out, LineParser& parser) {
  Inflater z;
  if (!z.ok()) return FirstPass::Damaged;
  z.start(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());

  // A first block sized for the file (a quiet hour is small), then full blocks.
  std::size_t cap = std::clamp<std::size_t>(bytes.size() * 8, 4 * kReadChunk, kBlockSize);
  char* block = new_block(out, cap);
  bool reserved = false;
  std::size_t used = 0, line_start = 0;
  FirstPass result = FirstPass::Clean;

  for (;;) {
    if (cap - used < kReadChunk) {
      // Move the unfinished line to a fresh block so that every line stays contiguous.
      std::size_t tail = used - line_start;
      std::size_t size = std::max(kBlockSize, 2 * tail + kReadChunk);
      char* fresh = new_block(out, size);
      std::memcpy(fresh, block + line_start, tail);
      block = fresh;
      cap = size;
      used = tail;
      line_start = 0;
    }
    std::size_t produced = 0;
    int rc = z.run(block + used, kReadChunk, produced);
    if (produced > 0) {
      const char* chunk = block + used;
      used += produced;
      const void* last = memrchr(chunk, '\n', produced);
      if (last) {
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - block) + 1;
        parser.complete_lines(block + line_start, end - line_start);
        line_start = end;
        if (!reserved && !out.lines.empty()) {
          // Guess the line count of the whole file from the first lines and the share of the
          // input consumed so far, so that the line list grows once or twice, not twenty times.
          reserved = true;
          std::size_t consumed = bytes.size() - z.input_left();
          if (consumed > 0) {
            double share = static_cast<double>(bytes.size()) / static_cast<double>(consumed);
            double guess = static_cast<double>(out.lines.size()) * share * 1.05;
            out.lines.reserve(static_cast<std::size_t>(std::min(guess, 1e8)));
          }
        }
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
    return FirstPass::Damaged;  // corrupt header, corrupt data, checksum mismatch
  }

  // A cut-off file's unfinished last line is dropped before any check of its bytes.
  if (result == FirstPass::Clean && line_start < used) parser.final_line(block + line_start, used - line_start);
  return result;
}

// Decompresses one member at `p` into `text`; true when it ended without error.
bool inflate_member(Inflater& z, const unsigned char* p, std::size_t n, std::string& text) {
  text.clear();
  z.start(p, n);
  for (;;) {
    std::size_t at = text.size();
    text.resize(at + kReadChunk);
    std::size_t produced = 0;
    int rc = z.run(text.data() + at, kReadChunk, produced);
    text.resize(at + produced);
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
  std::string text;
  std::uint64_t salvaged = 0;
  char* block = nullptr;
  std::size_t cap = 0, used = 0;

  for (std::size_t off = 0; off + 3 <= size;) {
    const void* hit = std::memchr(data + off, 0x1F, size - off - 2);
    if (!hit) break;
    off = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    if (data[off + 1] != 0x8B || data[off + 2] != 0x08) {
      ++off;
      continue;
    }
    bool clean = z.ok() && inflate_member(z, data + off, size - off, text);
    ++off;
    const void* last = memrchr(text.data(), '\n', text.size());
    if (!last) continue;
    std::size_t keep = static_cast<std::size_t>(static_cast<const char*>(last) - text.data()) + 1;
    if (cap - used < keep) {
      cap = std::max(kBlockSize, keep);
      block = new_block(out, cap);
      used = 0;
    }
    std::memcpy(block + used, text.data(), keep);
    if (!member_lines(block + used, keep, out.lines)) continue;
    used += keep;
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
  if (auto fault = parser.fault()) return unexpected(std::move(*fault));
  return out;
}

Expected<RawFile, IoError> read_raw_file(const std::filesystem::path& path) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return decode_raw_bytes(*bytes, path.string());
}

}  // namespace qel
