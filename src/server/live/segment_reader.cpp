#include "server/live/segment_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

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

}  // namespace

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<SegmentTail> read_segment_tail(const std::filesystem::path& path, const SegmentResume& from) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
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
  tail.text.reserve(input.size() * 6);
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  std::size_t complete_in = 0;    // input bytes of the complete members
  std::size_t complete_text = 0;  // text of the complete members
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
  std::uint64_t complete_lines = 0;
  for (std::size_t i = 0; i < complete_text; ++i) complete_lines += tail.text[i] == '\n';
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
