/*
 * Builds capture data for tests. It makes text frames and capture lines, and a decoder that turns
 * valid frames into BTCUSDT trades. CaptureDir writes gzip members into hourly segment files under
 * raw/<venue>/<symbol>/trades. Each of its writes ends with touch, which gives the file the next
 * time from the directory's own clock.
 */
#include "capture_fixture.h"

#include <charconv>
#include <fstream>

#include "support/fpc_writer.h"

namespace qel::testing {

std::string test_frame(std::int64_t exchange_ms, std::string_view price, std::string_view size, char side) {
  return std::to_string(exchange_ms) + "," + std::string(price) + "," + std::string(size) + "," + side;
}

std::string capture_line(std::int64_t receive_ns, std::string_view frame) {
  return std::to_string(receive_ns) + "\t" + std::string(frame) + "\n";
}

FrameDecoder TestDecoder::decoder() const {
  // The lambda holds a copy of the shared counter, so TestDecoder still sees the count after the
  // decoder is copied elsewhere. Every frame is counted, rejected ones too.
  auto counter = frames;
  return [counter](std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) {
    ++*counter;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Letting i reach frame.size() emits the last field, so "1,2,,b" splits into four parts and
    // the third is empty.
    for (std::size_t i = 0; i <= frame.size(); ++i) {
      if (i == frame.size() || frame[i] == ',') {
        parts.push_back(frame.substr(start, i - start));
        start = i + 1;
      }
    }
    // A frame that fails any check adds no trade and returns silently.
    if (parts.size() != 4 || parts[3].size() != 1) return;
    std::int64_t ms = 0;
    if (std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), ms).ec != std::errc()) return;
    auto price = parse_decimal_1e9(parts[1]);
    auto size = parse_decimal_1e9(parts[2]);
    if (!price || !size) return;
    Trade t;
    // Milliseconds become nanoseconds, so 1,000 ms gives 1,000,000,000 ns.
    t.exchange_ns = ms * 1'000'000;
    t.receive_ns = receive_ns;
    t.price = *price;
    t.size = *size;
    t.instrument = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
    // Any single character other than b or s gives Unknown.
    t.side = parts[3] == "b" ? Side::Buy : parts[3] == "s" ? Side::Sell : Side::Unknown;
    out.push_back(t);
  };
}

CaptureDir::CaptureDir(std::filesystem::path data_dir, std::string venue, std::string symbol)
    : data_dir_(std::move(data_dir)),
      venue_(std::move(venue)),
      symbol_(std::move(symbol)),
      clock_(std::filesystem::file_time_type::clock::now() - std::chrono::hours(24)) {}

std::filesystem::path CaptureDir::trades_dir() const { return data_dir_ / "raw" / venue_ / symbol_ / "trades"; }

std::filesystem::path CaptureDir::segment(std::string_view day, int hour) const {
  char name[32];
  std::snprintf(name, sizeof name, "%02d.jsonl.gz", hour);
  return trades_dir() / day / name;
}

void CaptureDir::append_bytes(const std::filesystem::path& segment, std::string_view bytes) {
  std::filesystem::create_directories(segment.parent_path());
  std::ofstream f(segment, std::ios::binary | std::ios::app);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file is closed before touch, so the write cannot land after the new time is set.
  f.close();
  touch(segment);
}

void CaptureDir::append(const std::filesystem::path& segment, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l;
  append_bytes(segment, gzip_member(text));
}

void CaptureDir::rewrite(const std::filesystem::path& segment, const std::vector<std::string>& lines) {
  std::filesystem::remove(segment);
  append(segment, lines);
}

void CaptureDir::touch(const std::filesystem::path& segment) {
  // Each touch is one second after the last, so successive changes always have different times,
  // even when the writes fall within the file system's time resolution.
  clock_ += std::chrono::seconds(1);
  std::filesystem::last_write_time(segment, clock_);
}

}  // namespace qel::testing
