#include "store/raw_file.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace qel {
namespace {

using store_test::read_file;
using store_test::sh;
using store_test::TempDir;
using store_test::write_file;

using Pairs = std::vector<std::pair<std::int64_t, std::string>>;

Pairs pairs_of(const RawFile& f) {
  Pairs out;
  for (const auto& l : f.lines) out.emplace_back(l.timestamp, std::string(l.payload));
  return out;
}

// `count` recorder lines with timestamps from `first`; payloads varied enough that a member of a
// few thousand lines spans many deflate blocks.
std::string recorder_lines(std::int64_t first, int count, Pairs* expect = nullptr) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::int64_t ts = first + i;
    std::string payload = fmt::format(R"({{"e":"trade","p":"{}.{}","q":"0.{:03}","m":{}}})", 60000 + (i * 7919) % 977,
                                      (i * 31) % 100, (i * 13) % 1000, i % 2 ? "true" : "false");
    text += fmt::format("{}\t{}\n", ts, payload);
    if (expect) expect->emplace_back(ts, payload);
  }
  return text;
}

// Writes each text as its own gzip member (made by the gzip program) and concatenates them into
// `name`; returns the member sizes.
std::vector<std::size_t> write_members(const TempDir& dir, const std::string& name, const std::vector<std::string>& texts) {
  std::vector<std::size_t> sizes;
  std::string all;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string part = fmt::format("part{}", i);
    write_file(dir / part, texts[i]);
    EXPECT_TRUE(sh(dir.path(), fmt::format("gzip -n -c {0} > {0}.gz", part)));
    std::string member = read_file(dir / (part + ".gz"));
    sizes.push_back(member.size());
    all += member;
  }
  write_file(dir / name, all);
  return sizes;
}

TEST(RawFile, ThreeWholeMembersReadAsTheirConcatenation) {
  TempDir dir;
  Pairs expect;
  std::vector<std::string> texts = {recorder_lines(100, 50, &expect),
                                    "-5\tx\n+7\ta\tb\n\n1\twith cr\r\n",
                                    recorder_lines(200, 50)};
  expect.emplace_back(-5, "x");
  expect.emplace_back(7, "a\tb");
  expect.emplace_back(1, "with cr");
  recorder_lines(200, 50, &expect);
  write_members(dir, "f.gz", texts);
  auto f = read_raw_file(dir / "f.gz");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(pairs_of(*f), expect);
  EXPECT_EQ(f->salvaged, 0u);
  EXPECT_EQ(f->skipped, 0u);
  EXPECT_FALSE(f->truncated);
}

TEST(RawFile, FinalLineWithoutLineFeedCountsInAWholeFile) {
  TempDir dir;
  write_members(dir, "f.gz", {"1\ta\n2\tb"});
  auto f = read_raw_file(dir / "f.gz");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(pairs_of(*f), (Pairs{{1, "a"}, {2, "b"}}));
}

// A file still being written: its last member is cut inside the deflate data (head -c).
TEST(RawFile, CutOffLastMemberKeepsCompleteLinesAndDropsThePartialOne) {
  TempDir dir;
  Pairs all;
  std::vector<std::string> texts = {recorder_lines(0, 20, &all), recorder_lines(1000, 20, &all),
                                    recorder_lines(5000, 4000, &all)};
  auto sizes = write_members(dir, "whole.gz", texts);
  std::size_t first_two = sizes[0] + sizes[1];
  std::size_t cut = first_two + sizes[2] / 2;
  ASSERT_TRUE(sh(dir.path(), fmt::format("head -c {} whole.gz > cut.gz", cut)));
  auto f = read_raw_file(dir / "cut.gz");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_TRUE(f->truncated);
  EXPECT_EQ(f->salvaged, 0u);
  EXPECT_EQ(f->skipped, 0u);
  Pairs got = pairs_of(*f);
  ASSERT_GT(got.size(), 40u);  // some lines of the third member came through
  ASSERT_LT(got.size(), all.size());
  // Exactly a prefix of the real lines: nothing partial, nothing invented.
  EXPECT_EQ(got, Pairs(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(got.size())));

  // Cut inside the second member's header: only the first member's lines.
  ASSERT_TRUE(sh(dir.path(), fmt::format("head -c {} whole.gz > cut2.gz", sizes[0] + 5)));
  auto g = read_raw_file(dir / "cut2.gz");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_TRUE(g->truncated);
  EXPECT_EQ(g->lines.size(), 20u);
}

TEST(RawFile, EmptyFileIsTruncatedAndPlainTextIsSalvagedToNothing) {
  TempDir dir;
  write_file(dir / "empty.gz", "");
  auto e = read_raw_file(dir / "empty.gz");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->lines.empty());
  EXPECT_TRUE(e->truncated);
  EXPECT_EQ(e->salvaged, 0u);

  write_file(dir / "plain.gz", "1\tthis is not compressed\n2\tnor this\n");
  auto p = read_raw_file(dir / "plain.gz");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->lines.empty());
  EXPECT_EQ(p->salvaged, 1u);
  EXPECT_FALSE(p->truncated);
}

TEST(RawFile, MissingFileIsTheSystemError) {
  TempDir dir;
  auto f = read_raw_file(dir / "nope.gz");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoError::Kind::Os);
  EXPECT_EQ(f.error().code, ENOENT);
}

// A cut that ends inside a multi-byte character must not fail the read: the unfinished line is
// dropped before the text is checked. The cut point is placed with a sync flush so that the
// decompressed text ends exactly between the two bytes of "é".
TEST(RawFile, CutInsideAMultiByteCharacterDropsTheLineBeforeTheUtf8Check) {
  std::string head = "1\tprix\n2\tcaf\xc3";
  std::string rest = "\xa9 noir\n";
  z_stream s{};
  ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(1024, '\0');
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  s.next_in = reinterpret_cast<Bytef*>(head.data());
  s.avail_in = static_cast<uInt>(head.size());
  ASSERT_EQ(deflate(&s, Z_SYNC_FLUSH), Z_OK);
  std::size_t cut = out.size() - s.avail_out;
  s.next_in = reinterpret_cast<Bytef*>(rest.data());
  s.avail_in = static_cast<uInt>(rest.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  std::size_t whole = out.size() - s.avail_out;
  deflateEnd(&s);

  auto full = decode_raw_bytes(std::string_view(out.data(), whole), "f.gz");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(pairs_of(*full), (Pairs{{1, "prix"}, {2, "caf\xc3\xa9 noir"}}));

  auto cut_off = decode_raw_bytes(std::string_view(out.data(), cut), "f.gz");
  ASSERT_TRUE(cut_off) << cut_off.error().message;
  EXPECT_TRUE(cut_off->truncated);
  EXPECT_EQ(pairs_of(*cut_off), (Pairs{{1, "prix"}}));
}

std::string flip(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

TEST(RawFile, DamagedMiddleMemberIsSalvagedAroundIt) {
  TempDir dir;
  Pairs first, second, third;
  std::vector<std::string> texts = {recorder_lines(0, 300, &first), recorder_lines(1000, 3000, &second),
                                    recorder_lines(9000, 300, &third)};
  auto sizes = write_members(dir, "f.gz", texts);
  std::string whole = read_file(dir / "f.gz");

  // Corrupt deflate data in the middle of the second member.
  auto damaged = decode_raw_bytes(flip(whole, sizes[0] + sizes[1] / 2), "f.gz");
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_GE(damaged->salvaged, 1u);
  Pairs got = pairs_of(*damaged);
  ASSERT_GE(got.size(), first.size() + third.size());
  EXPECT_EQ(Pairs(got.begin(), got.begin() + 300), first);
  EXPECT_EQ(Pairs(got.end() - 300, got.end()), third);
  // Corrupt deflate data can decode to wrong bytes before zlib notices, so what came of the
  // second member is only bounded; whatever it gave makes it the salvaged member.
  std::size_t middle = got.size() - first.size() - third.size();
  EXPECT_LE(middle, second.size());
  if (middle > 0) {
    EXPECT_EQ(damaged->salvaged, 1u);
    EXPECT_TRUE(damaged->truncated);
  }

  // A checksum mismatch: the whole second member decodes, then fails; its lines stay and it is
  // the one salvaged member.
  std::size_t crc_at = sizes[0] + sizes[1] - 8;
  auto bad_crc = decode_raw_bytes(flip(whole, crc_at), "f.gz");
  ASSERT_TRUE(bad_crc) << bad_crc.error().message;
  Pairs all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_EQ(pairs_of(*bad_crc), all);
  EXPECT_EQ(bad_crc->salvaged, 1u);
  EXPECT_TRUE(bad_crc->truncated);

  // A broken header of the second member: the first and third members only, nothing counted as
  // salvaged beyond the floor of 1.
  auto bad_header = decode_raw_bytes(flip(whole, sizes[0] + 3), "f.gz");
  ASSERT_TRUE(bad_header) << bad_header.error().message;
  Pairs outer = first;
  outer.insert(outer.end(), third.begin(), third.end());
  EXPECT_EQ(pairs_of(*bad_header), outer);
  EXPECT_EQ(bad_header->salvaged, 1u);
  EXPECT_FALSE(bad_header->truncated);
}

// In a salvaged file a member with a bad line is dropped whole, and bad lines fail nothing.
TEST(RawFile, SalvageDropsMembersWithBadLinesInsteadOfFailing) {
  TempDir dir;
  Pairs first, third;
  auto sizes = write_members(dir, "f.gz",
                             {recorder_lines(0, 10, &first), "5\tok\nno tab here\n", recorder_lines(50, 10, &third),
                              "\n7\tempty line above\n"});
  std::string whole = read_file(dir / "f.gz");
  std::size_t crc_of_third = sizes[0] + sizes[1] + sizes[2] - 8;
  auto f = decode_raw_bytes(flip(whole, crc_of_third), "f.gz");
  ASSERT_TRUE(f) << f.error().message;
  Pairs expect = first;
  expect.insert(expect.end(), third.begin(), third.end());
  EXPECT_EQ(pairs_of(*f), expect);
  EXPECT_EQ(f->salvaged, 1u);
  EXPECT_EQ(f->skipped, 0u);
}

TEST(RawFile, BadLinesOfAnUndamagedFileFailWithTheirLineIndex) {
  struct Case {
    std::string text;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases = {
      {"BTC\tpayload\n", R"(f.gz: line 0 bad timestamp "BTC")"},
      {"no tab at all\n", "f.gz: line 0 has no tab separator"},
      {"1\ta\n\nzz\n", "f.gz: line 2 has no tab separator"},
      {"+\tx\n", R"(f.gz: line 0 bad timestamp "+")"},
      {"\tx\n", R"(f.gz: line 0 bad timestamp "")"},
      {"+-5\tx\n", R"(f.gz: line 0 bad timestamp "+-5")"},
      {" 5\tx\n", R"(f.gz: line 0 bad timestamp " 5")"},
      {"9223372036854775808\tx\n", R"(f.gz: line 0 bad timestamp "9223372036854775808")"},
      {"-9223372036854775809\tx\n", R"(f.gz: line 0 bad timestamp "-9223372036854775809")"},
      {"1\"\\\tx\n", R"(f.gz: line 0 bad timestamp "1\"\\")"},
      {"9223372036854775807\tx\n-9223372036854775808\ty\n", ""},
      // Invalid UTF-8 anywhere is reported before a bad line, with its byte index.
      {"abc\tx\n1\t\xff\n", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"1\tx\n2\t\xe2\x82\n", "invalid utf-8 sequence of 2 bytes from index 6"},
      {"1\tx\n2\t\xe2\x82", "incomplete utf-8 byte sequence from index 6"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_members(dir, "f.gz", {c.text});
    auto f = decode_raw_bytes(read_file(dir / "f.gz"), "f.gz");
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.text;
      continue;
    }
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(f.error().message, c.error) << c.text;
  }
}

TEST(RawFile, TimestampsAtTheEdgesOfTheRange) {
  auto f = [] {
    TempDir dir;
    write_members(dir, "f.gz", {"9223372036854775807\tmax\n-9223372036854775808\tmin\n+0\tz\n-0\tnz\n"});
    return read_raw_file(dir / "f.gz");
  }();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(pairs_of(*f), (Pairs{{INT64_MAX, "max"}, {INT64_MIN, "min"}, {0, "z"}, {0, "nz"}}));
}

// A file large enough to be parsed on the helper thread, with lines that cross storage blocks:
// whole, cut off and damaged, and its payload views stay valid when the RawFile moves.
TEST(RawFile, LargeFileWholeCutAndDamaged) {
  TempDir dir;
  Pairs expect;
  std::string text;
  std::uint64_t rng = 7;
  for (int i = 0; i < 16000; ++i) {
    std::string payload;
    for (int k = 0; k < 12; ++k) {
      rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
      payload += fmt::format("{:016x}", rng >> 3);
    }
    text += fmt::format("{}\t{}\n", i, payload);
    expect.emplace_back(i, payload);
  }
  std::size_t half = 0;  // after 8000 lines
  for (int i = 0; i < 8000; ++i) half = text.find('\n', half) + 1;
  auto sizes = write_members(dir, "f.gz", {text.substr(0, half), text.substr(half)});
  ASSERT_GT(sizes[0] + sizes[1], std::size_t{1} << 20);

  auto f = read_raw_file(dir / "f.gz");
  ASSERT_TRUE(f) << f.error().message;
  RawFile moved = std::move(*f);
  EXPECT_EQ(pairs_of(moved), expect);
  EXPECT_FALSE(moved.truncated);

  std::string whole = read_file(dir / "f.gz");
  auto cut = decode_raw_bytes(std::string_view(whole).substr(0, whole.size() - 1000), "f.gz");
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_TRUE(cut->truncated);
  Pairs got = pairs_of(*cut);
  ASSERT_GT(got.size(), 12000u);
  EXPECT_EQ(got, Pairs(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(got.size())));

  auto damaged = decode_raw_bytes(flip(whole, sizes[0] / 2), "f.gz");
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_GE(damaged->salvaged, 1u);
  Pairs second(expect.end() - static_cast<std::ptrdiff_t>(8000), expect.end());
  Pairs tail = pairs_of(*damaged);
  ASSERT_GE(tail.size(), second.size());
  EXPECT_EQ(Pairs(tail.end() - static_cast<std::ptrdiff_t>(second.size()), tail.end()), second);
}

}  // namespace
}  // namespace qel
