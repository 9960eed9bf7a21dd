/*
 * Exercises the document store against a real temporary folder: how state keys become file names
 * or are refused, where tenant stores put their files, and how writes go through a temporary
 * sibling that is then renamed over the target. A document's version is computed from its bytes by
 * version_of, and a versioned write compares the caller's expected version with the file on disk,
 * refusing with a Stale error that carries the version it found. Appends, listings and the
 * conversion of store errors into IoError are covered as well. One test forks a child so that a
 * file size limit applies only there.
 */
#include "store/doc_store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace qel {
namespace {

using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;

// version_text prints 16 lowercase hex digits with leading zeros, so Version{1} becomes fifteen
// zeros and a 1; kAbsentVersion prints the word "absent" instead.
TEST(DocStoreVersion, FnvVectorsAndTextForm) {
  EXPECT_EQ(version_of("").value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(version_of("a").value, 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(version_of("foobar").value, 0x85944171f73967e8ULL);
  EXPECT_EQ(version_text(kAbsentVersion), "absent");
  EXPECT_EQ(version_text(Version{0xaf63dc4c8601ec8cULL}), "af63dc4c8601ec8c");
  EXPECT_EQ(version_text(Version{1}), "0000000000000001");
}

TEST(DocStoreKeys, FileNamesAndRefusals) {
  // A case with an empty error is expected to be accepted with the given relative name; otherwise
  // the exact refusal message is expected.
  struct Case {
    StateKey key;
    std::string name;   // when accepted
    std::string error;  // when refused
  };
  // Day logs are checked only for the YYYY-MM-DD shape, so "2025-13-45" passes while a one-digit
  // month, slashes or a letter fail. File keys keep empty and "." segments inside the path
  // ("a//b", "a/./b"), but a leading "./", any "..", a leading slash, a drive-like colon, a
  // backslash, an empty name or a NUL are refused.
  const std::vector<Case> cases = {
      {StateKey::Plan{}, "plan.json", ""},
      {StateKey::Canvas{}, "canvas.json", ""},
      {StateKey::Positions{}, "positions.jsonl", ""},
      {StateKey::NightMode{}, "night-mode.json", ""},
      {StateKey::SpentAlerts{}, "spent-alerts.json", ""},
      {StateKey::Log{"2025-01-31", LogKind::Decisions}, "decisions/2025-01-31.jsonl", ""},
      {StateKey::Log{"2025-13-45", LogKind::Observations}, "observations/2025-13-45.jsonl", ""},
      {StateKey::Log{"2025-01-01", LogKind::Detections}, "detections/2025-01-01.jsonl", ""},
      {StateKey::Log{"2025-1-31", LogKind::Decisions}, "", R"("2025-1-31" is not a YYYY-MM-DD day)"},
      {StateKey::Log{"2025/01/31", LogKind::Decisions}, "", R"("2025/01/31" is not a YYYY-MM-DD day)"},
      {StateKey::Log{"2025-01-3x", LogKind::Decisions}, "", R"("2025-01-3x" is not a YYYY-MM-DD day)"},
      {StateKey::File{"a/b.json"}, "a/b.json", ""},
      {StateKey::File{"a//b"}, "a//b", ""},
      {StateKey::File{"a/./b"}, "a/./b", ""},
      {StateKey::File{"notify-routes"}, "notify-routes", ""},
      {StateKey::File{"../x"}, "", R"("../x" must be a plain relative path)"},
      {StateKey::File{"/x"}, "", R"("/x" must be a plain relative path)"},
      {StateKey::File{"C:x"}, "", R"("C:x" must be a plain relative path)"},
      {StateKey::File{"a\\b"}, "", R"("a\\b" must be a plain relative path)"},
      {StateKey::File{"./x"}, "", R"("./x" must be a plain relative path)"},
      {StateKey::File{"a/../b"}, "", R"("a/../b" must be a plain relative path)"},
      {StateKey::File{"a/.."}, "", R"("a/.." must be a plain relative path)"},
      {StateKey::File{""}, "", R"("" must be a plain relative path)"},
      // A NUL would silently cut the name short at the system call.
      {StateKey::File{std::string("a\0b", 3)}, "", R"("a\0b" must be a plain relative path)"},
  };
  for (const auto& c : cases) {
    auto name = key_file_name(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(name) << c.name << ": " << name.error();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name) << c.error;
      EXPECT_EQ(name.error(), c.error);
    }
  }
}

// A refused key stops every operation before it touches the disk: the data folder stays empty and
// nothing appears beside it in the parent. The empty prefix given to doc_list_prefix is refused as
// well.
TEST(DocStoreKeys, InvalidKeyTouchesNothing) {
  TempDir dir;
  auto ts = open_local_tenant(dir.path());
  StateKey bad = StateKey::File{"../escape"};
  auto w = doc_write(ts, bad, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreError::Kind::InvalidKey);
  EXPECT_EQ(store_error_text(w.error()), R"(invalid state key: "../escape" must be a plain relative path)");
  EXPECT_FALSE(append_doc_line(ts, bad, "x"));
  EXPECT_FALSE(doc_write_versioned(ts, bad, kAbsentVersion, "x"));
  EXPECT_FALSE(doc_read(ts, bad));
  EXPECT_FALSE(doc_list_prefix(ts, ""));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The local store writes at the data root, a named tenant under tenants/<id>/. doc_file_path only
// builds a path from the given base and maps an invalid key to base/invalid-key instead of
// failing.
TEST(DocStorePaths, TenantLayoutAndDocFilePath) {
  TempDir dir;
  auto local = open_local_tenant(dir.path());
  auto abc = open_tenant(dir.path(), CurrentTenant{"abc"});
  ASSERT_TRUE(doc_write(local, StateKey::Plan{}, "L"));
  ASSERT_TRUE(doc_write(abc, StateKey::Plan{}, "A"));
  EXPECT_EQ(read_file(dir / "plan.json"), "L");
  EXPECT_EQ(read_file(dir.path() / "tenants" / "abc" / "plan.json"), "A");
  EXPECT_EQ(doc_file_path(local, "/base", StateKey::Positions{}), std::filesystem::path("/base/positions.jsonl"));
  EXPECT_EQ(doc_file_path(abc, "/base", StateKey::Positions{}),
            std::filesystem::path("/base/tenants/abc/positions.jsonl"));
  EXPECT_EQ(doc_file_path(abc, "/base", StateKey::File{"../x"}), std::filesystem::path("/base/invalid-key"));
  EXPECT_EQ(display_tenant_store(abc), "abc");
  // A tenant id that was never validated cannot steer a path out of the tenants folder.
  auto rogue = open_tenant(dir.path(), CurrentTenant{"../x"});
  // The tenant id "../x" is refused at write time with InvalidKey, like a bad state key.
  auto w = doc_write(rogue, StateKey::Plan{}, "R");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreError::Kind::InvalidKey);
}

// ".tmp" is appended to a name that has an extension and ".bin.tmp" to one without; ".env" counts
// as having none, and "a.b.c" keeps all its dots.
TEST(DocStoreTempNames, OldExtensionThenTmp) {
  EXPECT_EQ(temp_path_for("d/plan.json"), std::filesystem::path("d/plan.json.tmp"));
  EXPECT_EQ(temp_path_for("d/notify-routes"), std::filesystem::path("d/notify-routes.bin.tmp"));
  EXPECT_EQ(temp_path_for("d/.env"), std::filesystem::path("d/.env.bin.tmp"));
  EXPECT_EQ(temp_path_for("d/a.b.c"), std::filesystem::path("d/a.b.c.tmp"));

  // The temporary sibling is where the bytes go first: a folder in its place fails the write
  // and leaves the old document whole; without it the write goes through and leaves no sibling.
  TempDir dir;
  auto target = dir.path() / "x" / "y" / "notify-routes";
  // The missing x/y folders are created by the write itself.
  ASSERT_TRUE(write_atomic(target, "old"));
  std::filesystem::create_directories(dir.path() / "x" / "y" / "notify-routes.bin.tmp");
  EXPECT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "old");
  std::filesystem::remove(dir.path() / "x" / "y" / "notify-routes.bin.tmp");
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x" / "y" / "notify-routes.bin.tmp"));
}

// A file in place of a parent folder fails at Folders, a folder on the temporary name fails at
// Temporary, and a non-empty folder at the target fails only at Rename, after the temporary was
// written. write_atomic reports the same OS message without the step.
TEST(DocStoreAtomicWrite, NamesTheStepThatFailed) {
  TempDir dir;
  write_file(dir / "blocker", "file");
  std::filesystem::create_directories(dir / "busy.json.tmp");
  std::filesystem::create_directories(dir / "occupied" / "inside");  // a folder with content
  struct Case {
    std::filesystem::path target;
    AtomicWriteStep step;
  };
  const Case cases[] = {
      {dir / "blocker" / "doc.json", AtomicWriteStep::Folders},
      {dir / "busy.json", AtomicWriteStep::Temporary},
      {dir / "occupied", AtomicWriteStep::Rename},
  };
  for (const Case& c : cases) {
    auto w = write_atomic_steps(c.target, "x");
    ASSERT_FALSE(w) << c.target;
    EXPECT_EQ(w.error().step, c.step) << c.target;
    EXPECT_EQ(w.error().error.kind, IoError::Kind::Os) << c.target;
    auto plain = write_atomic(c.target, "x");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, w.error().error.message);
  }
}

TEST(DocStoreAtomicWrite, PrivateFilesAreOwnerOnlyWhateverTheUmaskOrALeftOverTemporary) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto ts = open_local_tenant(dir.path());
  const auto target = dir / "notify-credentials";
  // A left-over temporary that anyone may read keeps its mode through O_CREAT.
  write_file(dir / "notify-credentials.bin.tmp", "stale");
  ::chmod((dir / "notify-credentials.bin.tmp").c_str(), 0666);
  ASSERT_TRUE(doc_write(ts, StateKey::File{"notify-credentials"}, "secret", WriteOptions{.private_file = true}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(target), "secret");
  // A plain write follows the umask of 022 set above, giving 0644.
  ASSERT_TRUE(write_atomic(dir / "plain.json", "{}"));
  ASSERT_EQ(::stat((dir / "plain.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_mask);
}

TEST(DocStoreReadWrite, RoundTripsVersionsAndStaleRefusals) {
  TempDir dir;
  auto ts = open_local_tenant(dir.path());
  StateKey key = StateKey::File{"sub/one.bin"};

  // A missing document is a successful read with an empty optional, not an error.
  auto missing = doc_read(ts, key);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // The returned version is that of the bytes just written.
  auto v1 = doc_write(ts, key, "x");
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, version_of("x"));
  auto got = doc_read(ts, key);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->bytes, "x");
  EXPECT_EQ((*got)->version, *v1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "one.bin.tmp"));

  // The empty document still gets a real version, the same one version_of("") gives.
  auto empty = doc_write(ts, StateKey::Canvas{}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, 0xcbf29ce484222325ULL);

  // Expected absent on a missing document writes it; on an existing one it is stale.
  ASSERT_TRUE(doc_write_versioned(ts, StateKey::Plan{}, kAbsentVersion, "p1"));
  auto stale = doc_write_versioned(ts, StateKey::Plan{}, kAbsentVersion, "p2");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, StoreError::Kind::Stale);
  EXPECT_EQ(stale.error().found, version_of("p1"));
  EXPECT_EQ(store_error_text(stale.error()),
            "stale write refused: expected version absent, found " + version_text(version_of("p1")));
  EXPECT_EQ(read_file(dir / "plan.json"), "p1");
  // A non-zero expected version on a missing document finds it absent.
  auto gone = doc_write_versioned(ts, StateKey::NightMode{}, Version{42}, "n");
  ASSERT_FALSE(gone);
  EXPECT_EQ(store_error_text(gone.error()), "stale write refused: expected version 000000000000002a, found absent");
  // The right version replaces.
  auto v2 = doc_write_versioned(ts, StateKey::Plan{}, version_of("p1"), "p2");
  ASSERT_TRUE(v2);
  EXPECT_EQ(read_file(dir / "plan.json"), "p2");
}

// A Storage error carries the system's IoError, and store_error_into_io hands that back as kind Os
// with the same message.
TEST(DocStoreErrors, StorageFailuresAndTheirIoForm) {
  TempDir dir;
  auto ts = open_local_tenant(dir.path());
  // A file where a folder is needed: every operation under it fails with the system's error.
  write_file(dir / "blocker", "file");
  auto w = doc_write(ts, StateKey::File{"blocker/doc.json"}, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreError::Kind::Storage);
  EXPECT_EQ(store_error_text(w.error()).rfind("state storage: ", 0), 0u);
  IoError io = store_error_into_io(w.error());
  EXPECT_EQ(io.kind, IoError::Kind::Os);
  EXPECT_EQ(io.message, w.error().io.message);

  // A stale refusal has no system error behind it, so it converts to kind Other with the store's
  // own text as message.
  auto stale = doc_write_versioned(ts, StateKey::Plan{}, Version{7}, "x");
  ASSERT_FALSE(stale);
  IoError other = store_error_into_io(stale.error());
  EXPECT_EQ(other.kind, IoError::Kind::Other);
  EXPECT_EQ(other.message, store_error_text(stale.error()));

  // A folder where the document should be: the read fails, it is not "missing".
  std::filesystem::create_directories(dir / "canvas.json");
  // A folder at the document's path makes the read fail with Storage rather than report the
  // document as missing.
  auto r = doc_read(ts, StateKey::Canvas{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Storage);
  // A failed write leaves the previous document whole.
  ASSERT_TRUE(doc_write(ts, StateKey::File{"keep.json"}, "old"));
  // The folder on keep.json.tmp blocks the temporary file, so the second write fails before the
  // rename and the old bytes stay.
  std::filesystem::create_directories(dir / "keep.json.tmp");
  EXPECT_FALSE(doc_write(ts, StateKey::File{"keep.json"}, "new"));
  EXPECT_EQ(read_file(dir / "keep.json"), "old");
}

// append_doc_line adds a line feed after the record while doc_append writes the bytes as given;
// the tenant's decisions folder is made on the first append.
TEST(DocStoreAppend, LinesAccumulateAndFoldersAreMade) {
  TempDir dir;
  auto ts = open_tenant(dir.path(), CurrentTenant{"abc"});
  StateKey day = StateKey::Log{"2025-01-31", LogKind::Decisions};
  ASSERT_TRUE(append_doc_line(ts, day, R"({"a":1})"));
  ASSERT_TRUE(append_doc_line(ts, day, R"({"a":2})"));
  ASSERT_TRUE(doc_append(ts, day, "raw"));
  EXPECT_EQ(read_file(dir.path() / "tenants/abc/decisions/2025-01-31.jsonl"), "{\"a\":1}\n{\"a\":2}\nraw");
}

// A record the disk takes only part of (here a file size limit) fails the append and is cut off
// again: the log keeps whole lines, and the next record starts on a line of its own.
TEST(DocStoreAppend, PartlyWrittenRecordIsCutOffAgain) {
  TempDir dir;
  auto ts = open_local_tenant(dir.path());
  const StateKey key = StateKey::Positions{};
  ASSERT_TRUE(append_doc_line(ts, key, R"({"a":1})"));
  const std::string before = read_file(dir.path() / "positions.jsonl");
  const std::string record = R"({"event":")" + std::string(200, 'x') + R"("})";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ makes a write past the limit return short or fail instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit lets the file grow by only 16 bytes, while the record is 212 bytes plus its line
    // feed, so the append is cut short.
    rlimit limit{static_cast<rlim_t>(before.size() + 16), static_cast<rlim_t>(before.size() + 16)};
    // The exit code is inverted: 0 means the append reported failure, which is what the parent
    // expects.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(append_doc_line(ts, key, record) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short append must fail";
  // The partial bytes were cut off again, so the file equals its state before the append.
  EXPECT_EQ(read_file(dir.path() / "positions.jsonl"), before);
  ASSERT_TRUE(append_doc_line(ts, key, record));
  // The next record starts right after the last whole line.
  EXPECT_EQ(read_file(dir.path() / "positions.jsonl"), before + record + "\n");
}

// doc_list_kind returns the sorted days of entries named YYYY-MM-DD.jsonl, skipping other names
// and extensions; a folder with such a name counts.
TEST(DocStoreListings, DayLogsAndPrefixes) {
  TempDir dir;
  auto ts = open_local_tenant(dir.path());
  for (const char* name : {"2025-01-02.jsonl", "2025-01-01.jsonl", "notes.txt", "2025-01-03.json", "2025-1-04.jsonl"})
    write_file(dir.path() / "decisions" / name, "");
  std::filesystem::create_directories(dir.path() / "decisions" / "2025-02-01.jsonl");  // a folder counts too
  auto days = doc_list_kind(ts, LogKind::Decisions);
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<std::string>{"2025-01-01", "2025-01-02", "2025-02-01"}));
  auto none = doc_list_kind(ts, LogKind::Detections);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const char* name : {"a/x", "a/b/y", "a/b/c/z"}) write_file(dir.path() / name, "");
  std::filesystem::create_directories(dir.path() / "elsewhere" / "inner");
  write_file(dir.path() / "elsewhere/inner/deep", "");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "a" / "link");
  // doc_list_prefix walks the prefix folder recursively and returns sorted paths relative to it;
  // the symlinked folder is listed as "link" and not entered, so "deep" is absent.
  auto listed = doc_list_prefix(ts, "a");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"b/c/z", "b/y", "link", "x"}));
  // A missing prefix folder lists as empty, not as an error.
  auto empty = doc_list_prefix(ts, "missing/folder");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = doc_list_prefix(ts, "../a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::InvalidKey);
}

}  // namespace
}  // namespace qel
