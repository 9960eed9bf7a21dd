#pragma once
// The venue position read: the account's open position as the venue reports it, or why it
// cannot be told; the last read kept in the shared state, its operator sentence and its JSON.
// Only the venue's own report of no position is flat; an unknown position never is.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.h"

namespace qel::execution {

enum class PositionSide : std::uint8_t { Long = 0, Short = 1 };

struct VenuePosition {
  std::string instrument;  // Blofin instId / Bitunix symbol
  PositionSide side = PositionSide::Long;
  double size = 0;         // in size_unit (Blofin: contracts; Bitunix: BTC)
  std::string size_unit;
  double entry = 0;
  double mark = 0;
  double leverage = 0;
  std::optional<double> liquidation;
  double unrealised = 0;
  double margin = 0;
  std::int64_t updated_ms = 0;
  std::optional<std::string> venue_position_id;
};

struct PositionRead {
  struct NoPosition {};
  struct NoCredentials {
    std::vector<std::string> missing;
  };
  struct Refused {
    std::string code;
    std::string message;
  };
  struct Unreachable {
    std::string detail;
  };
  struct Unreadable {
    std::string detail;
  };
  std::variant<VenuePosition, NoPosition, NoCredentials, Refused, Unreachable, Unreadable> v;

  const VenuePosition* position_if() const { return std::get_if<VenuePosition>(&v); }
  bool is_no_position() const { return std::holds_alternative<NoPosition>(v); }
};

struct PolledPosition {
  std::int64_t read_at_ms = 0;
  PositionRead read;
};

std::string describe_position_read(const PositionRead& read);
// "instrument", "side", "size", "size_unit", "entry", "mark", "leverage", "liquidation",
// "unrealised", "margin", "updated_ms" and "venue_position_id" when there is one.
Json position_view(const VenuePosition& position);

}  // namespace qel::execution
