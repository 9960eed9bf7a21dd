/*
 * Exercises Guarded and GuardedShared, locks that mark their value broken when an exception leaves
 * a held section. A broken value stays readable, and each later holder sees the mark through
 * broken(). An exception handled inside the section leaves the lock sound, and so does one already
 * unwinding before the lock was taken. Once the mark is set, with_sound skips its callable. For
 * GuardedShared only a writer can break the value, and the mark set by one thread is seen by
 * others.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(Guarded, ExceptionLeavingTheSectionBreaksTheLock) {
  Guarded<std::vector<int>> g;
  {
    auto l = g.lock();
    l->push_back(1);
  }
  EXPECT_FALSE(g.is_broken());
  EXPECT_THROW(
      {
        auto l = g.lock();
        l->push_back(2);
        throw std::runtime_error("failed half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_broken());
  // Still usable: the value is there, and the mark is reported to every later holder.
  auto l = g.lock();
  EXPECT_TRUE(l.broken());
  EXPECT_EQ(*l, (std::vector<int>{1, 2}));
}

TEST(Guarded, ExceptionCaughtInsideOrBeforeTheSectionDoesNot) {
  Guarded<int> g(0);
  {
    auto l = g.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    *l = 1;
  }
  EXPECT_FALSE(g.is_broken());
  // A lock taken while another exception is already unwinding (in a destructor) is broken
  // only by a new exception.
  struct TakesLockOnUnwind {
    Guarded<int>* g;
    ~TakesLockOnUnwind() {
      // This runs during the unwinding of "outer", but no new exception leaves this section, so
      // the write of 2 lands and the lock stays sound.
      auto l = g->lock();
      *l = 2;
    }
  };
  try {
    TakesLockOnUnwind t{&g};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(g.is_broken());
  EXPECT_EQ(*g.lock(), 2);
}

TEST(Guarded, WithSoundSkipsABrokenLock) {
  Guarded<int> g(5);
  EXPECT_EQ(g.with_sound([](int& v) { return v * 2; }), 10);
  EXPECT_TRUE(g.with_sound([](int& v) { v = 6; }));
  // With the mark set, the returning form yields nullopt and the void form yields false without
  // running the callable, so the value stays 6.
  g.mark_broken();
  EXPECT_EQ(g.with_sound([](int& v) { return v * 2; }), std::nullopt);
  EXPECT_FALSE(g.with_sound([](int& v) { v = 7; }));
  EXPECT_EQ(*g.lock(), 6);
}

TEST(Guarded, ExcludesConcurrentWriters) {
  Guarded<long> g(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each lock() excludes the other threads for one increment, so 4 threads of 10000 increments
      // give exactly 40000.
      for (int i = 0; i < 10000; ++i) ++*g.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*g.lock(), 40000);
}

TEST(GuardedShared, OnlyAFailedWriterBreaksIt) {
  GuardedShared<std::string> g(std::string("old"));
  EXPECT_THROW(
      {
        auto r = g.read();
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_FALSE(g.is_broken());
  EXPECT_THROW(
      {
        auto w = g.write();
        *w = "half";
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(g.is_broken());
  auto r = g.read();
  EXPECT_TRUE(r.broken());
  EXPECT_EQ(*r, "half");
}

TEST(Guarded, AFailingThreadBreaksTheLockForOthers) {
  Guarded<int> g(0);
  std::thread t([&] {
    try {
      auto l = g.lock();
      throw std::runtime_error("worker failed");
    } catch (const std::exception&) {
    }
  });
  t.join();
  EXPECT_TRUE(g.lock().broken());
}

}  // namespace
}  // namespace qel
