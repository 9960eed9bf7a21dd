/*
 * Tests read_segment_tail and identify_file on a temporary file built from whole or cut-off gzip
 * members. Each test appends raw bytes through the fixture, then reads the tail either with an
 * empty resume point, which reads from the start, or with the resume point an earlier read
 * returned. It then checks the returned lines, each split at its tab into a timestamp and a
 * payload, and checks where the next read may resume. The resume point never moves past a member
 * that is not yet complete, so after the rest of that member is appended, its lines come again.
 * Input the reader doubts makes it fail instead of returning lines.
 */
#include "server/live/segment_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "support/fpc_writer.h"

namespace qel {
namespace {

class SegmentReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart, and the remove clears
    // anything left by an earlier run that ended early.
    path_ = std::filesystem::temp_directory_path() /
            ("segment_reader_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl.gz");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  void append(std::string_view bytes) {
    // Append mode adds each gzip member after the ones already there, the way a recorder grows a
    // segment.
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // For example, lines(3, 2) gives "3\tframe 3\n4\tframe 4\n": timestamp i, payload "frame i".
  static std::string lines(int from, int n) {
    std::string out;
    for (int i = from; i < from + n; ++i) out += std::to_string(i) + "\tframe " + std::to_string(i) + "\n";
    return out;
  }
  static std::vector<std::string> payloads(const SegmentTail& t) {
    std::vector<std::string> out;
    for (const auto& l : t.lines) out.emplace_back(l.payload);
    return out;
  }
  std::filesystem::path path_;
};

TEST_F(SegmentReaderTest, ReadsOnFromTheLastCompleteMember) {
  append(testing::gzip_member(lines(0, 3)));
  auto whole = read_segment_tail(path_, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->lines.size(), 3u);
  EXPECT_EQ(whole->lines[2].timestamp, 2);
  // After a complete member the resume offset is the whole file size, and lines_at_offset counts
  // the lines before that offset.
  EXPECT_EQ(whole->resume.offset, std::filesystem::file_size(path_));
  EXPECT_EQ(whole->resume.lines_at_offset, 3u);
  EXPECT_TRUE(whole->resume.valid);

  // A member cut off while written: its whole lines come now, the resume point stays before it.
  const std::string next = testing::gzip_member(lines(3, 400));
  // Dropping the last 10 bytes removes the 8-byte gzip trailer and some deflate data, so some
  // lines decode but the member is not complete.
  append(next.substr(0, next.size() - 10));
  auto cut = read_segment_tail(path_, whole->resume);
  ASSERT_TRUE(cut);
  EXPECT_GT(cut->lines.size(), 0u);
  EXPECT_LT(cut->lines.size(), 400u);
  // The resume point stays where it was, at offset and line count 3, so the next read starts this
  // member again.
  EXPECT_EQ(cut->resume.offset, whole->resume.offset);
  EXPECT_EQ(cut->resume.lines_at_offset, 3u);
  append(next.substr(next.size() - 10));
  auto done = read_segment_tail(path_, cut->resume);
  ASSERT_TRUE(done);
  // Reading from the unmoved resume point gives all 400 lines of the member again, starting at
  // frame 3, and lines_at_offset becomes 3 + 400 = 403.
  ASSERT_EQ(done->lines.size(), 400u);
  EXPECT_EQ(payloads(*done).front(), "frame 3");
  EXPECT_EQ(done->resume.lines_at_offset, 403u);
}

// Members that inflate far beyond the usual ratio, several of them, then a cut-off one read from
// the start of the file: every complete line in order, and the resume point before the cut.
TEST_F(SegmentReaderTest, LargeRatioMembersAndACutOffMemberFromTheStart) {
  std::string expected;
  std::uint64_t complete_bytes = 0;
  for (int m = 0; m < 3; ++m) {
    std::string text;
    // Fifty lines of 20,000 repeated letters compress very far, so inflated output is much larger
    // than the input read. The letters are a, b and c by member, and the timestamps run 0 to 149.
    for (int i = 0; i < 50; ++i) text += std::to_string(m * 50 + i) + "\t" + std::string(20'000, 'a' + m) + "\n";
    append(testing::gzip_member(text));
    expected += text;
    // After the loop this holds the size after the third member, which is where the resume point
    // must stop.
    complete_bytes = std::filesystem::file_size(path_);
  }
  const std::string cut = testing::gzip_member(lines(150, 300));
  // Half of a member with timestamps 150 to 449 decodes only part of its lines, hence the bounds
  // 150 and 450 below.
  append(cut.substr(0, cut.size() / 2));
  auto tail = read_segment_tail(path_, {});
  ASSERT_TRUE(tail);
  ASSERT_GT(tail->lines.size(), 150u);
  ASSERT_LT(tail->lines.size(), 450u);
  for (std::size_t i = 0; i < tail->lines.size(); ++i) ASSERT_EQ(tail->lines[i].timestamp, static_cast<std::int64_t>(i));
  EXPECT_EQ(tail->lines[149].payload, std::string(20'000, 'c'));
  EXPECT_EQ(tail->text.substr(0, expected.size()), expected);
  EXPECT_EQ(tail->resume.offset, complete_bytes);
  EXPECT_EQ(tail->resume.lines_at_offset, 150u);
  EXPECT_TRUE(tail->resume.valid);
}

TEST_F(SegmentReaderTest, DoubtsGoToTheWholeFileReader) {
  append(testing::gzip_member(lines(0, 2)));
  // Its resume point sits after two lines, at the end of the first member.
  const auto first = *read_segment_tail(path_, {});
  struct Case {
    const char* name;
    std::string appended;
    SegmentResume from;
  } cases[] = {
      {"garbage after a member", "not gzip at all", first.resume},
      {"a line without a tab", testing::gzip_member("12 no tab\n"), first.resume},
      {"a bad timestamp", testing::gzip_member("x1\tframe\n"), first.resume},
      {"complete text without a final line feed", testing::gzip_member("5\tframe"), first.resume},
      {"another file under the same offset", testing::gzip_member(lines(9, 1)),
       SegmentResume{first.resume.offset, 2, {1, 2, 3, 4, 5, 6, 7, 8}, true}},
  };
  // Each case rebuilds the same first member, so first.resume's offset matches before the case's
  // bytes are appended.
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    append(testing::gzip_member(lines(0, 2)));
    append(c.appended);
    EXPECT_FALSE(read_segment_tail(path_, c.from)) << c.name;
  }
  EXPECT_FALSE(read_segment_tail(path_.string() + ".missing", {}));
}

// A segment dated past what a signed 64-bit count of nanoseconds holds (year 2262 on) is
// identified without overflow, and one second later is another identity.
TEST_F(SegmentReaderTest, FarFutureModificationTimesStayApart) {
  append(testing::gzip_member(lines(0, 1)));
  const auto identity_at = [&](std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    return identify_file(path_);
  };
  // 10,413,792,000 s times 1e9 is about 1.04e19 ns, beyond the int64 maximum of about 9.22e18,
  // hence the __int128 comparison.
  const auto first = identity_at(10'413'792'000);  // 2300-01-01
  const auto later = identity_at(10'413'792'001);
  ASSERT_TRUE(first && later);
  EXPECT_EQ(first->mtime_ns, static_cast<__int128>(10'413'792'000) * 1'000'000'000);
  EXPECT_NE(*first, *later);
}

}  // namespace
}  // namespace qel
