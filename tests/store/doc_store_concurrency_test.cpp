// Writers racing on one document through different store objects, and a writer killed in the
// middle of its writes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/doc_store.h"
#include "temp_dir.h"

namespace qel {
namespace {

using store_test::read_file;
using store_test::TempDir;

// "<count>:<padding>" where the padding length depends on the count, so that a torn or mixed
// file does not parse.
std::string counter_doc(int count) {
  std::size_t pad = 100 + static_cast<std::size_t>(count) * 997 % 20000;
  return std::to_string(count) + ":" + std::string(pad, static_cast<char>('a' + count % 26));
}

int parse_counter(const std::string& doc) {
  auto colon = doc.find(':');
  if (colon == std::string::npos) return -1;
  int count = std::stoi(doc.substr(0, colon));
  return doc == counter_doc(count) ? count : -1;
}

// Several threads increment one counter document with compare-and-swap, half of them through a
// store object rooted at a symbolic link to the data directory: no increment may be lost and no
// reader may ever see a torn file.
TEST(DocStoreConcurrency, CompareAndSwapThroughTwoStoresLosesNothing) {
  TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), dir / "alias");
  TenantStore stores[2] = {open_local_tenant(dir.path()), open_local_tenant(dir / "alias")};
  const StateKey key = StateKey::File{"counter.txt"};
  ASSERT_TRUE(doc_write(stores[0], key, counter_doc(0)));

  constexpr int kThreads = 6, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, stale_retries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const TenantStore& ts = stores[t % 2];
      for (int i = 0; i < kEach;) {
        auto cur = doc_read(ts, key);
        if (!cur || !cur->has_value()) continue;
        int n = parse_counter((*cur)->bytes);
        if (n < 0) {
          ++torn;
          return;
        }
        auto w = doc_write_versioned(ts, key, (*cur)->version, counter_doc(n + 1));
        if (w) {
          ++i;
        } else if (w.error().kind == StoreError::Kind::Stale) {
          ++stale_retries;
        } else {
          ADD_FAILURE() << store_error_text(w.error());
          return;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto cur = doc_read(stores[1], key);
      if (cur && cur->has_value() && parse_counter((*cur)->bytes) < 0) ++torn;
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(parse_counter(read_file(dir / "counter.txt")), kThreads * kEach);
}

// Appends of long records from several store objects never interleave inside a record.
TEST(DocStoreConcurrency, AppendedRecordsStayWhole) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ts = open_local_tenant(dir.path());
      std::string record(30000, static_cast<char>('A' + t));
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(append_doc_line(ts, StateKey::Positions{}, record));
    });
  }
  for (auto& th : threads) th.join();
  std::string all = read_file(dir / "positions.jsonl");
  int lines = 0;
  for (std::size_t at = 0; at < all.size(); ++lines) {
    std::size_t lf = all.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    std::string line = all.substr(at, lf - at);
    ASSERT_EQ(line.size(), 30000u);
    ASSERT_EQ(line, std::string(30000, line[0]));
    at = lf + 1;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// A writer process killed at an arbitrary point of its writes leaves every document whole:
// either the old one or the new one, never a mix or a cut.
TEST(DocStoreCrash, KilledWriterLeavesWholeDocuments) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::vector<StateKey> keys = {StateKey::Plan{}, StateKey::File{"notify-routes"},
                                        StateKey::Log{"2025-01-31", LogKind::Decisions}};
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      auto ts = open_local_tenant(dir.path());
      for (int n = 0;; ++n) {
        // Large documents keep the writer inside its writes most of the time.
        std::string doc = std::to_string(n) + ":" + std::string(200000 + n * 7919 % 300000, static_cast<char>('a' + n % 26));
        if (!doc_write(ts, keys[static_cast<std::size_t>(n) % keys.size()], doc)) ::_exit(3);
        char one = 1;
        if (::write(progress[1], &one, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let the child finish a few writes (more each round), then kill it wherever it is.
    for (int seen = 0; seen < 4 + round * 3;) {
      char buf[16];
      ssize_t n = ::read(progress[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "the writer stopped early";
      seen += static_cast<int>(n);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    auto ts = open_local_tenant(dir.path());
    for (const auto& key : keys) {
      auto got = doc_read(ts, key);
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value());  // each key was written at least once before the kill
      const std::string& doc = (*got)->bytes;
      auto colon = doc.find(':');
      ASSERT_NE(colon, std::string::npos);
      int n = std::stoi(doc.substr(0, colon));
      std::string expect = std::to_string(n) + ":" +
                           std::string(200000 + n * 7919 % 300000, static_cast<char>('a' + n % 26));
      EXPECT_TRUE(doc == expect) << "torn document for generation " << n << " (" << doc.size() << " bytes)";
    }
    // The next write through a new store replaces a leftover temporary file.
    ASSERT_TRUE(doc_write(ts, StateKey::Plan{}, "after"));
    EXPECT_EQ(read_file(dir / "plan.json"), "after");
  }
}

}  // namespace
}  // namespace qel
