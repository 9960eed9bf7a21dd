#include "store/raw_pipe.h"

#include <system_error>
#include <utility>

namespace qel::store_detail {

ChunkPipe::ChunkPipe(ChunkSink& sink, bool threaded) : sink_(sink) {
  if (!threaded) {
    slots_[0].data.reset(new char[kRawChunk]);
    return;
  }
  for (auto& s : slots_) s.data.reset(new char[kRawChunk]);
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the sink takes each chunk on this thread.
  }
}

ChunkPipe::~ChunkPipe() { stop(); }

char* ChunkPipe::buffer() {
  if (!worker_.joinable()) return slots_[0].data.get();
  std::unique_lock<std::mutex> l(mutex_);
  while (published_ - released_ == kSlots) {
    producer_waiting_ = true;  // cleared by the helper when it wakes us
    producer_cv_.wait(l);
  }
  // The helper reads only slots in [released_, published_), never this one.
  return slots_[published_ % kSlots].data.get();
}

void ChunkPipe::publish(std::size_t n, std::size_t consumed) {
  if (n == 0) return;
  if (!worker_.joinable()) {
    sink_.take(slots_[0].data.get(), n, consumed);
    return;
  }
  send(n, consumed, false, false);
}

void ChunkPipe::member_end(bool clean) {
  if (!worker_.joinable()) {
    sink_.member_end(clean);
    return;
  }
  buffer();  // a marker takes a slot of its own
  send(0, 0, true, clean);
}

void ChunkPipe::send(std::size_t n, std::size_t consumed, bool member_end, bool clean) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mutex_);
    Slot& s = slots_[published_ % kSlots];
    s.n = n;
    s.consumed = consumed;
    s.member_end = member_end;
    s.clean = clean;
    ++published_;
    wake = helper_waiting_ && published_ - released_ >= kWakeBatch;
    if (wake) helper_waiting_ = false;
  }
  if (wake) helper_cv_.notify_one();
}

void ChunkPipe::finish() {
  stop();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ChunkPipe::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }
  helper_cv_.notify_one();
  worker_.join();
}

void ChunkPipe::run() {
  for (;;) {
    std::uint64_t first, last;
    {
      std::unique_lock<std::mutex> l(mutex_);
      // The producer clears the flag when it wakes us, so it wakes us once per sleep.
      while (!closed_ && published_ - released_ < kWakeBatch) {
        helper_waiting_ = true;
        helper_cv_.wait(l);
      }
      helper_waiting_ = false;
      first = released_;
      last = published_;
      if (first == last) return;  // closed and drained
    }
    for (std::uint64_t i = first; i < last; ++i) {
      const Slot& s = slots_[i % kSlots];
      if (!failure_) {
        try {
          if (s.member_end)
            sink_.member_end(s.clean);
          else
            sink_.take(s.data.get(), s.n, s.consumed);
        } catch (...) {
          failure_ = std::current_exception();  // keep releasing so the producer never waits forever
        }
      }
      bool wake;
      {
        std::lock_guard<std::mutex> g(mutex_);
        released_ = i + 1;
        wake = producer_waiting_;
        producer_waiting_ = false;
      }
      if (wake) producer_cv_.notify_one();
    }
  }
}

}  // namespace qel::store_detail
