#pragma once
// The data server's history taken as it arrives, with the rows of its "bars" array read in
// parts on the blocking pool while the rest is still on its way: by the time the last byte is
// in, most of the body has been read. Only a body whose room was taken whole from its
// Content-Length is read ahead (its bytes never move); anything else is only kept.
//
// A part is cut before an element written `,{"t":` (json/span_reader.h) and read as elements
// of an array that is a member of the top-level object. The reading of the whole body uses the
// parts only where they lie inside "bars" and meet end to end, so the answer is always the one
// of reading the body in one pass. Part jobs hold the sink: the bytes they read stay alive
// however the request ends.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "json/span_reader.h"
#include "platform/http_client/http_client.h"

namespace qel::upstream {

class ReadAheadBody final : public platform::BodySink, public std::enable_shared_from_this<ReadAheadBody> {
 public:
  // Parts of at least `part_bytes`, read on `pool`; bodies over `cap` are not read ahead.
  ReadAheadBody(boost::asio::thread_pool& pool, std::size_t part_bytes, std::size_t cap);
  ReadAheadBody(const ReadAheadBody&) = delete;
  ReadAheadBody& operator=(const ReadAheadBody&) = delete;

  void expect(std::uint64_t length) override;
  void append(std::string_view piece) override;

  // After the transfer has ended: waits for the parts under way (running those no pool thread
  // has started), then gives the body whole and the parts read ahead, in order.
  std::string take(std::vector<JsonArrayPart>& parts);

 private:
  struct Slot {
    JsonArrayPart part;
    std::atomic<bool> claimed{false};
  };

  void cut_parts();
  void run(std::size_t k);

  boost::asio::thread_pool& pool_;
  const std::size_t part_bytes_;
  const std::size_t cap_;

  // Written on the client's strand only, until take().
  std::string body_;
  std::string beyond_;          // bytes past the room taken (a body longer than announced)
  const char* base_ = nullptr;  // where body_'s bytes stay while parts are read
  std::size_t search_from_ = 0;
  std::size_t last_cut_ = 0;  // 0: none yet
  std::unique_ptr<Slot[]> slots_;
  std::size_t slot_room_ = 0;
  std::size_t slots_used_ = 0;

  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t done_ = 0;
};

}  // namespace qel::upstream
