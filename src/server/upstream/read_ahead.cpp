#include "server/upstream/read_ahead.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace qel::upstream {
namespace {

// The array read ahead is a member of the top-level object: two containers open around its
// elements.
constexpr std::size_t kBarsDepth = 2;

}  // namespace

ReadAheadBody::ReadAheadBody(boost::asio::thread_pool& pool, std::size_t part_bytes, std::size_t cap)
    : pool_(pool), part_bytes_(std::max<std::size_t>(part_bytes, 1)), cap_(cap) {}

void ReadAheadBody::expect(std::uint64_t length) {
  if (!body_.empty() || slots_ || length > cap_ || length < 2 * part_bytes_) return;
  body_.reserve(static_cast<std::size_t>(length));
  base_ = body_.data();
  slot_room_ = static_cast<std::size_t>(length) / part_bytes_ + 1;
  slots_ = std::make_unique<Slot[]>(slot_room_);
}

void ReadAheadBody::append(std::string_view piece) {
  if (!beyond_.empty() || (slots_ && piece.size() > body_.capacity() - body_.size())) {
    // Longer than announced: parts may be reading body_, which must not move.
    beyond_.append(piece);
    return;
  }
  body_.append(piece);
  if (slots_) cut_parts();
}

void ReadAheadBody::cut_parts() {
  const std::string_view text(base_, body_.size());
  for (;;) {
    const std::size_t from = std::max(last_cut_ + part_bytes_, search_from_);
    if (from >= text.size()) return;
    const std::size_t cut = next_element_cut(text, from);
    if (cut == std::string_view::npos) {
      // A mark may be arriving in two pieces: look again at its possible start.
      search_from_ = std::max(from, text.size() - std::min<std::size_t>(text.size(), 6));
      return;
    }
    search_from_ = cut;
    if (last_cut_ != 0 && slots_used_ < slot_room_) {
      const std::size_t k = slots_used_++;
      Slot& slot = slots_[k];
      slot.part.begin = last_cut_;
      slot.part.limit = cut - 1;  // the comma before the next part
      slot.part.depth = kBarsDepth;
      try {
        boost::asio::post(pool_, [self = shared_from_this(), k] { self->run(k); });
      } catch (...) {
        // the pool is gone: take() reads the part
      }
    }
    last_cut_ = cut;
  }
}

void ReadAheadBody::run(std::size_t k) {
  Slot& slot = slots_[k];
  if (slot.claimed.exchange(true)) return;
  try {
    read_json_array_part(std::string_view(base_, slot.part.limit + 1), slot.part);
  } catch (...) {
    slot.part.ok = false;  // no room for its rows: the whole body is read again in one pass
  }
  std::lock_guard lock(mutex_);
  ++done_;
  all_done_.notify_all();
}

std::string ReadAheadBody::take(std::vector<JsonArrayPart>& parts) {
  parts.clear();
  for (std::size_t k = 0; k < slots_used_; ++k) run(k);
  {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return done_ == slots_used_; });
  }
  parts.reserve(slots_used_);
  for (std::size_t k = 0; k < slots_used_; ++k) parts.push_back(std::move(slots_[k].part));
  slots_used_ = 0;
  done_ = 0;
  if (!beyond_.empty()) {
    body_ += beyond_;
    beyond_.clear();
  }
  return std::move(body_);
}

}  // namespace qel::upstream
