#pragma once
// Carries decompressed chunks from the decompressing thread to the side that keeps the text,
// either at once on the same thread or through a ring of 32 chunk buffers to a helper thread.
// Through the ring, decompression writes only into buffers that stay in cache, much as a bare
// inflate would, while copying into storage and checking lines happen beside it; the ring's depth
// lets the helper be descheduled for a while without stalling decompression.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace qel::store_detail {

inline constexpr std::size_t kRawChunk = 64 * 1024;  // output of one inflate call

// Receives the text chunk by chunk, in order.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // `consumed`: input bytes the decompressor had taken when the chunk was made.
  virtual void take(const char* chunk, std::size_t n, std::size_t consumed) = 0;
  // The end of one gzip member; `clean` when it ended without error.
  virtual void member_end(bool clean) = 0;
};

class ChunkPipe {
 public:
  ChunkPipe(ChunkSink& sink, bool threaded);
  ~ChunkPipe();
  ChunkPipe(const ChunkPipe&) = delete;
  ChunkPipe& operator=(const ChunkPipe&) = delete;

  // The buffer for the next chunk (kRawChunk bytes); waits while the helper is behind.
  char* buffer();
  // Sends the buffer's first `n` bytes (nothing when n is 0).
  void publish(std::size_t n, std::size_t consumed);
  void member_end(bool clean);
  // Waits until the sink has everything; rethrows what the sink failed with.
  void finish();

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t n = 0;
    std::size_t consumed = 0;
    bool member_end = false;
    bool clean = false;
  };
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kWakeBatch = 8;

  void send(std::size_t n, std::size_t consumed, bool member_end, bool clean);
  void stop();
  void run();

  ChunkSink& sink_;
  Slot slots_[kSlots];
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable helper_cv_, producer_cv_;
  std::uint64_t published_ = 0, released_ = 0;
  bool closed_ = false, helper_waiting_ = false, producer_waiting_ = false;
  std::exception_ptr failure_;
};

}  // namespace qel::store_detail
