#pragma once
// The automatic risk pass: every 5 s (counted from the end of the previous pass) it takes the
// last venue position read, plans on the blocking pool, moves the protective stop or closes a
// share of the position through the execution gate, records each action in the installation's
// decision log, raises an alarm for each recorded stop move, and stores its status.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/auto_risk/state.h"

namespace qel::auto_risk {

inline constexpr std::int64_t kPassFreshMs = 30'000;
inline constexpr const char* kLaneChangedNote =
    "The resting stop changed while this pass was planning, so no stop was sent.";

// One pass at the time `now_ms`; every outcome ends in the stored status.
boost::asio::awaitable<void> run_auto_risk_pass(const AutoRiskContext& ctx, std::int64_t now_ms);

// Replaces the status and, when one is given, the record; a broken lock drops both.
void store_auto_risk_status(const AutoRiskContext& ctx, Json status, std::optional<LastActionRecord> record);

// Waits the given time; false when the process is stopping.
using PassSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;
inline constexpr std::chrono::milliseconds kPassPeriod{5000};

// Passes one after another with `sleep(5 s)` between the end of one and the start of the next,
// until the sleep answers false.
boost::asio::awaitable<void> auto_risk_task(AutoRiskContextPtr ctx, PassSleep sleep);

}  // namespace qel::auto_risk
