#pragma once
// A value behind a lock that carries a broken mark: when an exception leaves a locked section,
// the mark is set and never cleared by the holder's code. The lock can still be taken; every
// caller decides what a broken lock means for it (use the value all the same, skip a cache, or
// fail with a text).
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace qel {

namespace guarded_detail {
// Marks `flag` when the scope is left by an exception thrown after the scope began.
class BreakOnUnwind {
 public:
  explicit BreakOnUnwind(std::atomic<bool>& flag)
      : flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  BreakOnUnwind(BreakOnUnwind&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exceptions_(o.exceptions_) {}
  BreakOnUnwind& operator=(BreakOnUnwind&&) = delete;
  ~BreakOnUnwind() { check(); }
  void check() {
    if (flag_ && std::uncaught_exceptions() > exceptions_) flag_->store(true, std::memory_order_relaxed);
  }
  void release() { flag_ = nullptr; }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

// The exclusive lock of an owner (Guarded, or GuardedShared for writing) that holds `mutex_`
// locked, `broken_` and `value_`: unlocks on destruction and sets the mark when an exception
// leaves the section.
template <class Owner, class T>
class ExclusiveLock {
 public:
  ExclusiveLock(ExclusiveLock&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), was_broken_(o.was_broken_), unwind_(std::move(o.unwind_)) {}
  ExclusiveLock& operator=(ExclusiveLock&&) = delete;
  ~ExclusiveLock() {
    if (!owner_) return;
    unwind_.check();
    unwind_.release();
    owner_->mutex_.unlock();
  }
  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  // The mark was set when this lock was taken.
  bool broken() const { return was_broken_; }

 private:
  friend Owner;
  explicit ExclusiveLock(Owner& g)
      : owner_(&g), was_broken_(g.broken_.load(std::memory_order_relaxed)), unwind_(g.broken_) {}
  Owner* owner_;
  bool was_broken_;
  BreakOnUnwind unwind_;
};
}  // namespace guarded_detail

// Mutual exclusion with a broken mark.
template <class T>
class Guarded {
 public:
  using Lock = guarded_detail::ExclusiveLock<Guarded, T>;

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock whatever its mark; check Lock::broken().
  Lock lock() {
    mutex_.lock();
    return Lock(*this);
  }
  bool is_broken() const { return broken_.load(std::memory_order_relaxed); }
  // Sets the mark as a failed holder would (for tests of callers' broken-lock paths).
  void mark_broken() { broken_.store(true, std::memory_order_relaxed); }

  // f(value) under the lock unless the lock is broken (then nullopt, f not called).
  template <class F>
  auto with_sound(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    auto l = lock();
    if constexpr (std::is_void_v<R>) {
      if (l.broken()) return false;
      std::forward<F>(f)(*l);
      return true;
    } else {
      if (l.broken()) return std::optional<R>{};
      return std::optional<R>{std::forward<F>(f)(*l)};
    }
  }

 private:
  friend Lock;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

// Read-write lock with a broken mark. An exception leaving a write section sets the mark;
// readers cannot change the value, so a read section never sets it.
template <class T>
class GuardedShared {
 public:
  using WriteLock = guarded_detail::ExclusiveLock<GuardedShared, T>;

  class ReadLock {
   public:
    ReadLock(ReadLock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), was_broken_(o.was_broken_) {}
    ReadLock& operator=(ReadLock&&) = delete;
    ~ReadLock() {
      if (owner_) owner_->mutex_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    bool broken() const { return was_broken_; }

   private:
    friend class GuardedShared;
    explicit ReadLock(const GuardedShared& g) : owner_(&g), was_broken_(g.broken_.load(std::memory_order_relaxed)) {}
    const GuardedShared* owner_;
    bool was_broken_;
  };

  GuardedShared() = default;
  template <class... A>
  explicit GuardedShared(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit GuardedShared(T value) : value_(std::move(value)) {}
  GuardedShared(const GuardedShared&) = delete;
  GuardedShared& operator=(const GuardedShared&) = delete;

  WriteLock write() {
    mutex_.lock();
    return WriteLock(*this);
  }
  ReadLock read() const {
    mutex_.lock_shared();
    return ReadLock(*this);
  }
  bool is_broken() const { return broken_.load(std::memory_order_relaxed); }
  void mark_broken() { broken_.store(true, std::memory_order_relaxed); }

 private:
  friend WriteLock;
  mutable std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace qel
