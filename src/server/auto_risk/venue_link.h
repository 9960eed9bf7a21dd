#pragma once
// The automatic risk context's links to the execution subsystem: the venue operations over the
// execution gate and the venue clients, and the copy of the last venue position read.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/auto_risk/state.h"
#include "server/execution/gate.h"
#include "server/execution/poll.h"

namespace qel::auto_risk {

// The venue operations of the execution venue named in weights.toml, behind its gate.
std::shared_ptr<VenueOps> execution_venue_ops(std::shared_ptr<const execution::ExecutionConfig> config);

// A position read as the pass and the manual stop take it.
PositionReadCopy position_read_copy(const execution::PolledPosition& polled);

// Copies the slot's read under its lock and lets the lock go at once.
std::function<boost::asio::awaitable<std::optional<PositionReadCopy>>()> polled_position_reader(
    std::shared_ptr<execution::PolledSlot> slot);

}  // namespace qel::auto_risk
