#include "store/raw_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "store/file_io.h"
#include "store/raw_blocks.h"
#include "store/raw_lines.h"
#include "store/raw_pipe.h"

namespace qel {

namespace {

using store_detail::BlockWriter;
using store_detail::ChunkPipe;
using store_detail::ChunkSink;
using store_detail::kRawChunk;
using store_detail::LineParser;

constexpr unsigned kMaxAvailIn = 1u << 30;       // input handed to zlib per refill
constexpr std::size_t kThreadedInput = 1 << 20;  // compressed size from which a helper keeps the text

// One gzip decoder reused member after member.
class Inflater {
 public:
  Inflater() {
    std::memset(&s_, 0, sizeof s_);
    if (inflateInit2(&s_, 15 + 16) != Z_OK) throw std::bad_alloc();  // gzip members only
  }
  ~Inflater() { inflateEnd(&s_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a member at `p` with `n` input bytes following.
  void start(const unsigned char* p, std::size_t n) {
    inflateReset(&s_);
    in_ = p;
    left_ = n;
    s_.avail_in = 0;
    refill();
  }
  void next_member() { inflateReset(&s_); }
  // Input bytes not yet consumed.
  std::size_t input_left() const { return left_ + s_.avail_in; }

  // Inflates into [out, out+kRawChunk); `produced` receives the byte count.
  int run(char* out, std::size_t& produced) {
    refill();
    s_.next_out = reinterpret_cast<Bytef*>(out);
    s_.avail_out = static_cast<uInt>(kRawChunk);
    int rc = inflate(&s_, Z_NO_FLUSH);
    produced = kRawChunk - s_.avail_out;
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
  const unsigned char* in_ = nullptr;
  std::size_t left_ = 0;
};

std::size_t first_block_size(std::size_t input) {
  return std::clamp<std::size_t>(input * 8, 4 * kRawChunk, store_detail::kRawBlockSize);
}

// ---- First pass: the members one after the other as one text.

// Keeps the text in storage and hands the whole lines it completes to the parser.
class TextKeeper final : public ChunkSink {
 public:
  TextKeeper(RawFile& out, LineParser& parser, std::size_t input_size)
      : out_(out), parser_(parser), input_size_(input_size), w_(out, first_block_size(input_size)) {}

  void take(const char* chunk, std::size_t n, std::size_t consumed) override {
    char* at = w_.room(n);
    std::memcpy(at, chunk, n);
    w_.advance(n);
    const void* last = memrchr(at, '\n', n);
    if (!last) return;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - w_.base()) + 1;
    parser_.complete_lines(w_.base() + w_.mark(), end - w_.mark());
    w_.set_mark(end);
    if (!reserved_ && consumed > 0) {
      // Guess the file's line count from its first lines so that the list grows once or twice
      // instead of twenty times.
      reserved_ = true;
      double guess = static_cast<double>(out_.lines.size()) * static_cast<double>(input_size_) /
                     static_cast<double>(consumed) * 1.05;
      store_detail::reserve_lines(out_, static_cast<std::size_t>(std::min(guess, 1e8)));
    }
  }
  void member_end(bool) override {}

  // The final line when the text does not end with a line feed (only for a file that ended
  // cleanly: a cut-off file's unfinished line is dropped before any check of its bytes).
  void finish_clean() {
    if (w_.mark() < w_.used()) parser_.final_line(w_.base() + w_.mark(), w_.used() - w_.mark());
  }

 private:
  RawFile& out_;
  LineParser& parser_;
  std::size_t input_size_;
  bool reserved_ = false;
  BlockWriter w_;
};

enum class FirstPass { Clean, Truncated, Damaged };

FirstPass first_pass(std::string_view bytes, RawFile& out, LineParser& parser) {
  TextKeeper keeper(out, parser, bytes.size());
  ChunkPipe pipe(keeper, bytes.size() >= kThreadedInput);
  Inflater z;
  z.start(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  FirstPass result;
  for (;;) {
    char* at = pipe.buffer();
    std::size_t produced = 0;
    int rc = z.run(at, produced);
    pipe.publish(produced, bytes.size() - z.input_left());
    if (rc == Z_OK) continue;
    if (rc == Z_STREAM_END) {
      if (z.input_left() > 0) {
        z.next_member();
        continue;
      }
      result = FirstPass::Clean;  // the input ended after a whole member
    } else if (rc == Z_BUF_ERROR) {
      result = FirstPass::Truncated;  // the input ended inside a member or a member's header
    } else {
      result = FirstPass::Damaged;  // corrupt header, corrupt data, checksum mismatch
    }
    break;
  }
  pipe.finish();
  if (result == FirstPass::Clean) keeper.finish_clean();
  return result;
}

// ---- Salvage: a member at every offset holding 1F 8B 08, each kept or dropped whole.

class MemberKeeper final : public ChunkSink {
 public:
  MemberKeeper(RawFile& out, std::size_t input_size)
      : out_(out), input_size_(input_size), w_(out, first_block_size(input_size)) {}

  void take(const char* chunk, std::size_t n, std::size_t consumed) override {
    char* at = w_.room(n);  // keeps the member's output so far contiguous
    std::memcpy(at, chunk, n);
    w_.advance(n);
    consumed_ = consumed;
  }

  // Keeps the member's output up to its last line feed when its lines pass, else drops it.
  void member_end(bool clean) override {
    const char* start = w_.base() + w_.mark();
    const void* last = memrchr(start, '\n', w_.used() - w_.mark());
    std::size_t keep = last ? static_cast<std::size_t>(static_cast<const char*>(last) - start) + 1 : 0;
    if (keep == 0 || !store_detail::member_lines(start, keep, out_.lines)) {
      w_.rewind_to_mark();
      return;
    }
    w_.set_mark(w_.mark() + keep);
    w_.rewind_to_mark();  // drops what followed the last line feed
    if (!reserved_ && consumed_ > 0) {
      reserved_ = true;  // as in the first pass: guess the line count once
      double guess = static_cast<double>(out_.lines.size()) * static_cast<double>(input_size_) /
                     static_cast<double>(consumed_) * 1.05;
      store_detail::reserve_lines(out_, static_cast<std::size_t>(std::min(guess, 1e8)));
    }
    if (!clean) {
      ++salvaged_;
      out_.truncated = true;
    }
  }

  std::uint64_t salvaged() const { return salvaged_; }

 private:
  RawFile& out_;
  std::size_t input_size_;
  std::size_t consumed_ = 0;  // input position of the latest chunk
  bool reserved_ = false;
  BlockWriter w_;
  std::uint64_t salvaged_ = 0;
};

void salvage(std::string_view bytes, RawFile& out) {
  out = RawFile();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  MemberKeeper keeper(out, size);
  {
    ChunkPipe pipe(keeper, size >= kThreadedInput);
    Inflater z;
    for (std::size_t off = 0; off + 3 <= size;) {
      const void* hit = std::memchr(data + off, 0x1F, size - off - 2);
      if (!hit) break;
      off = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
      if (data[off + 1] != 0x8B || data[off + 2] != 0x08) {
        ++off;
        continue;
      }
      // One member only: stop at its end or at its first error.
      z.start(data + off, size - off);
      int rc;
      do {
        char* at = pipe.buffer();
        std::size_t produced = 0;
        rc = z.run(at, produced);
        pipe.publish(produced, size - z.input_left());
      } while (rc == Z_OK);
      pipe.member_end(rc == Z_STREAM_END);
      ++off;
    }
    pipe.finish();
  }
  out.salvaged = std::max<std::uint64_t>(keeper.salvaged(), 1);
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
