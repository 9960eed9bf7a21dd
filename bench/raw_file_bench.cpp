// Raw recorder file reading on a synthetic busy hour: about a million 200-byte lines in gzip
// members of about 64 KiB of text each. Measured side by side in one run:
//   - read_raw_file (read, inflate, check and split into lines),
//   - a plain zlib inflate of the same file (read, inflate into a reused buffer, nothing else),
//   - zcat of the same file to /dev/null (a child process),
//   - read_raw_file on a damaged copy (a bad member every 8 members) and on a cut-off copy.
// Ratios: read_vs_inflate (wall time, goal >= 0.9), read_thread_cpu_vs_inflate (the reading
// thread's own CPU time; a busy machine delays the helper thread and shows in the wall ratio
// only), and the time per MB of file of the damaged and cut-off copies over the clean file
// (goal <= 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/raw_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr std::size_t kLineBytes = 200;
constexpr std::size_t kMemberText = 64 * 1024;
constexpr int kBadEvery = 8;

struct Fixture {
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path clean, damaged, cut;
  std::size_t clean_size = 0, cut_size = 0;
  std::size_t text_bytes = 0;  // decompressed size of the clean file
  std::size_t members = 0;
};

std::string gzip_member(const std::string& text) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// One trade frame, padded to about 200 bytes, with varying prices, sizes and ids.
void append_line(std::string& text, std::uint64_t& rng, std::int64_t ts) {
  rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
  unsigned r = static_cast<unsigned>(rng >> 33);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        "%lld\t{\"e\":\"trade\",\"E\":%lld,\"s\":\"BTCUSDT\",\"t\":%u,\"p\":\"%u.%02u\",\"q\":\"%u.%03u\","
                        "\"T\":%lld,\"m\":%s,\"M\":true,\"x\":\"",
                        static_cast<long long>(ts), static_cast<long long>(ts / 1'000'000), 4'000'000'000u - r % 1000000,
                        60000 + r % 3000, r % 100, r % 7, (r >> 7) % 1000, static_cast<long long>(ts / 1'000'000 - 1),
                        (r & 1) ? "true" : "false");
  text.append(buf, static_cast<std::size_t>(n));
  for (std::size_t len = static_cast<std::size_t>(n); len + 3 < kLineBytes; ++len)
    text.push_back(static_cast<char>('a' + (r++ * 7) % 26));
  text += "\"}\n";
}

void build(Fixture& f) {
  {
    f.dir = fs::temp_directory_path() / ("qel-raw-bench-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    std::vector<std::string> members;
    std::string text;
    std::uint64_t rng = 42;
    std::int64_t ts = 1'715'000'000'000'000'000LL;
    for (int i = 0; i < kLines; ++i) {
      append_line(text, rng, ts + i * 3'600'000'000LL / kLines);
      if (text.size() >= kMemberText) {
        f.text_bytes += text.size();
        members.push_back(gzip_member(text));
        text.clear();
      }
    }
    if (!text.empty()) {
      f.text_bytes += text.size();
      members.push_back(gzip_member(text));
    }
    f.members = members.size();
    std::string clean, damaged;
    for (std::size_t i = 0; i < members.size(); ++i) {
      clean += members[i];
      std::string m = members[i];
      if (i % kBadEvery == 3) m[m.size() / 2] = static_cast<char>(m[m.size() / 2] ^ 0x5a);
      damaged += m;
    }
    f.clean = f.dir / "clean.gz";
    f.damaged = f.dir / "damaged.gz";
    f.cut = f.dir / "cut.gz";
    f.clean_size = clean.size();
    f.cut_size = clean.size() * 6 / 10;
    std::ofstream(f.clean, std::ios::binary).write(clean.data(), static_cast<std::streamsize>(clean.size()));
    std::ofstream(f.damaged, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    std::ofstream(f.cut, std::ios::binary).write(clean.data(), static_cast<std::streamsize>(f.cut_size));
  }
}

const Fixture& fixture() {
  static Fixture f;  // removes its folder at exit
  static bool built = (build(f), true);
  (void)built;
  return f;
}

// The whole file in one read, as the reader does it.
std::string slurp(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return bytes;
}

// The floor: read the file, inflate member after member into one reused 64 KiB buffer.
std::size_t plain_inflate(const fs::path& p) {
  std::string bytes = slurp(p);
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  s.next_in = reinterpret_cast<Bytef*>(bytes.data());
  s.avail_in = static_cast<uInt>(bytes.size());
  static char out[64 * 1024];
  std::size_t total = 0;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = sizeof out;
    int rc = inflate(&s, Z_NO_FLUSH);
    total += sizeof out - s.avail_out;
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0) break;
      inflateReset(&s);
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&s);
  benchmark::DoNotOptimize(out[0]);
  return total;
}

std::size_t read_lines(const fs::path& p) {
  auto f = qel::read_raw_file(p);
  if (!f) std::abort();
  benchmark::DoNotOptimize(f->lines.data());
  return f->lines.size();
}

// zcat as a child writing to /dev/null. posix_spawn (not fork) so that this process's own
// memory is not marked copy-on-write behind the reader's back.
void zcat(const fs::path& p) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = p.string();
  char* argv[] = {const_cast<char*>("zcat"), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "zcat", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// CPU time of the calling thread only.
double thread_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

template <class F>
double seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadRawFile(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_lines(f.clean));
  set_rate(state, f.text_bytes);
}
BENCHMARK(BM_ReadRawFile)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_ReadRawFileDamaged(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_lines(f.damaged));
  set_rate(state, f.clean_size);  // per byte of file, as the clean file's figure below
}
BENCHMARK(BM_ReadRawFileDamaged)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_ReadRawFileCutOff(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_lines(f.cut));
  set_rate(state, f.cut_size);
}
BENCHMARK(BM_ReadRawFileCutOff)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_PlainInflate(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(plain_inflate(f.clean));
  set_rate(state, f.text_bytes);
}
BENCHMARK(BM_PlainInflate)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Zcat(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    double s = seconds([&] { zcat(f.clean); });
    state.SetIterationTime(s);
  }
  set_rate(state, f.text_bytes);
}
BENCHMARK(BM_Zcat)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// All variants interleaved in one loop; the best time of each gives the ratios.
void BM_RawFileRatios(benchmark::State& state) {
  const auto& f = fixture();
  double best_read = 1e9, best_inflate = 1e9, best_zcat = 1e9, best_damaged = 1e9, best_cut = 1e9;
  double cpu_read = 1e9, cpu_inflate = 1e9;
  std::size_t damaged_lines = 0;
  for (auto _ : state) {
    double c0 = thread_cpu();
    best_read = std::min(best_read, seconds([&] { read_lines(f.clean); }));
    cpu_read = std::min(cpu_read, thread_cpu() - c0);
    c0 = thread_cpu();
    best_inflate = std::min(best_inflate, seconds([&] { plain_inflate(f.clean); }));
    cpu_inflate = std::min(cpu_inflate, thread_cpu() - c0);
    best_zcat = std::min(best_zcat, seconds([&] { zcat(f.clean); }));
    best_damaged = std::min(best_damaged, seconds([&] { damaged_lines = read_lines(f.damaged); }));
    best_cut = std::min(best_cut, seconds([&] { read_lines(f.cut); }));
  }
  const double mb = static_cast<double>(f.text_bytes) / 1e6;
  state.counters["read_MBps"] = mb / best_read;
  state.counters["inflate_MBps"] = mb / best_inflate;
  state.counters["zcat_MBps"] = mb / best_zcat;
  state.counters["read_vs_inflate"] = best_inflate / best_read;
  state.counters["read_vs_zcat"] = best_zcat / best_read;
  // CPU of the reading thread alone (decompression; lines are kept by a helper beside it).
  state.counters["read_thread_cpu_vs_inflate"] = cpu_inflate / cpu_read;
  const double per_mb_clean = best_read / static_cast<double>(f.clean_size);
  state.counters["damaged_vs_clean"] = (best_damaged / static_cast<double>(f.clean_size)) / per_mb_clean;
  state.counters["cutoff_vs_clean"] = (best_cut / static_cast<double>(f.cut_size)) / per_mb_clean;
  state.counters["members"] = static_cast<double>(f.members);
  state.counters["damaged_lines"] = static_cast<double>(damaged_lines);
  state.counters["file_MB"] = static_cast<double>(f.clean_size) / 1e6;
  state.counters["text_MB"] = mb;
}
BENCHMARK(BM_RawFileRatios)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
