#include "server/live/segment_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "store/file_io.h"
#include "store/raw_lines.h"

namespace qel {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool pread_all(int fd, char* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// Inflates whole gzip members from the start of `input` into `text` (appended) with the
// whole-buffer decompressor, as long as they are complete and sound; the bytes used. Whatever
// is left (a cut-off or damaged member) is for the streaming inflater, which salvages.
std::size_t inflate_complete_members(std::string_view input, std::string& text) {
  libdeflate_decompressor* d = thread_decompressor();
  if (!d) return 0;
  std::size_t used_in = 0;
  std::size_t produced = text.size();
  text.resize(std::max<std::size_t>(produced + input.size() * 8, produced + (1 << 16)));
  while (used_in < input.size()) {
    std::size_t in_n = 0, out_n = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(
        d, input.data() + used_in, input.size() - used_in, text.data() + produced, text.size() - produced, &in_n, &out_n);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      text.resize(text.size() * 2);
      continue;
    }
    if (rc != LIBDEFLATE_SUCCESS) break;
    used_in += in_n;
    produced += out_n;
  }
  text.resize(produced);
  return used_in;
}

}  // namespace

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      modified_ns(st),
                      S_ISREG(st.st_mode)};
}

std::optional<SegmentTail> read_segment_tail(const std::filesystem::path& path, const SegmentResume& from) {
  // Never waits to open: a pipe put in a file's place is refused, not waited on.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = from.valid ? from.offset : 0;
  if (start > size) return std::nullopt;
  if (from.valid && start >= 8) {
    std::array<unsigned char, 8> now{};
    if (!pread_all(f.fd, reinterpret_cast<char*>(now.data()), 8, start - 8) || now != from.trailer) return std::nullopt;
  }
  std::string input(size - start, '\0');
  if (!input.empty() && !pread_all(f.fd, input.data(), input.size(), start)) return std::nullopt;

  SegmentTail tail;
  // Complete members in one go; the streaming inflater takes over at the first member that is
  // cut off or damaged, so that it can salvage its complete lines.
  std::size_t complete_in = inflate_complete_members(input, tail.text);  // input bytes of the complete members
  std::size_t complete_text = tail.text.size();                          // text of the complete members
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(input.data() + complete_in);
  zs.avail_in = static_cast<uInt>(input.size() - complete_in);
  bool cut_off = false;
  char buf[1 << 16];
  while (zs.avail_in > 0) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const uInt before = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_in == before && zs.avail_out == sizeof buf) {
      inflateEnd(&zs);
      return std::nullopt;  // no progress
    }
    tail.text.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      complete_in = input.size() - zs.avail_in;
      complete_text = tail.text.size();
      inflateReset(&zs);
    } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      cut_off = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return std::nullopt;  // damaged: the whole-file reader salvages
    }
  }
  if (complete_in < input.size()) cut_off = true;  // the input ended inside a member (or its header)
  inflateEnd(&zs);
  if (!cut_off && !tail.text.empty() && tail.text.back() != '\n') return std::nullopt;
  // Whole lines only: an unfinished line of a cut-off member is left for the next read.
  const void* last = tail.text.empty() ? nullptr : memrchr(tail.text.data(), '\n', tail.text.size());
  const std::size_t keep = last ? static_cast<std::size_t>(static_cast<const char*>(last) - tail.text.data()) + 1 : 0;
  if (keep > 0 && !store_detail::member_lines(tail.text.data(), keep, tail.lines)) return std::nullopt;
  // Every line of the text is a parsed line: those ending inside the complete members count.
  const char* complete_end = tail.text.data() + complete_text;
  const auto first_after = std::partition_point(tail.lines.begin(), tail.lines.end(), [&](const RawLine& l) {
    return l.payload.data() + l.payload.size() < complete_end;
  });
  const auto complete_lines = static_cast<std::uint64_t>(first_after - tail.lines.begin());
  const bool boundary_on_line = complete_text == 0 ? (from.valid || start == 0) : tail.text[complete_text - 1] == '\n';
  tail.resume.offset = start + complete_in;
  tail.resume.lines_at_offset = (from.valid ? from.lines_at_offset : 0) + complete_lines;
  tail.resume.valid = boundary_on_line;
  if (tail.resume.offset >= 8) {
    if (complete_in >= 8) {
      std::memcpy(tail.resume.trailer.data(), input.data() + complete_in - 8, 8);
    } else if (!pread_all(f.fd, reinterpret_cast<char*>(tail.resume.trailer.data()), 8, tail.resume.offset - 8)) {
      tail.resume.valid = false;
    }
  }
  return tail;
}

}  // namespace qel
