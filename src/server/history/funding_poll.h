#pragma once
// The funding poller: while the process is in client mode it asks the five venues for their
// funding figures once a cycle, keeps the newest poll in memory and appends it as one JSON line
// to the history file of its UTC day (funding/YYYY-MM-DD.jsonl). It waits a period (60 s) after
// the end of each cycle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "server/history/snapshot.h"
#include "server/history/venues.h"

namespace qel::history {

// One venue's outcome in a cycle: a row, no row (the reply lacked what the reader needs), or
// the failure text of its request.
using VenueOutcome = Expected<std::optional<VenueFunding>, std::string>;

// Adds the outcome to the cycle: the row to `venues`, else one text to `failed`
// ("The {venue_key} reply changed shape." or the request's failure text).
void note_failed_venue(std::vector<VenueFunding>& venues, std::vector<std::string>& failed,
                       std::string_view venue_key, VenueOutcome outcome);
// The plain mean and the open-interest-weighted mean of the rows' rate_8h_pct.
void fill_funding_averages(FundingSnapshot& s);
// "YYYY-MM-DD" of the UTC day holding at_ms.
std::string funding_day_text(std::int64_t at_ms);
// Appends `line` and its line feed to <dir>/<day>.jsonl in one write (creating the directory and
// the file); a file whose last line lacks its line feed gets one first, so lines never glue.
Expected<void, std::string> append_history_line(const std::filesystem::path& dir, std::string_view day,
                                                std::string_view line);

struct FundingPollConfig {
  std::filesystem::path funding_dir;  // the data directory joined with "funding"
  std::shared_ptr<platform::HttpClient> client;
  VenueEndpoints venues;
  std::shared_ptr<FundingLatest> latest;
  // Client mode: the data-server client is set and its fill flag is off. Asked every cycle.
  std::function<bool()> client_mode;
  std::function<std::int64_t()> wall_ms;  // system clock when empty
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  // Waits between cycles; false ends the task. A steady timer on the task's executor when empty.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> sleep;
};

// One cycle; false when it did nothing because the process is not in client mode.
boost::asio::awaitable<bool> funding_poll_cycle(const FundingPollConfig& config);
// Cycles forever (until `sleep` says stop).
boost::asio::awaitable<void> funding_poll_task(FundingPollConfig config);
// Start-up's INFO line before it starts the task.
void log_funding_poll_start();

}  // namespace qel::history
