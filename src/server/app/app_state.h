#pragma once
// The one shared state of the process, built once at start-up and handed, reference-counted and
// read-only, to the router, the background tasks and the worker threads. Whatever changes at run
// time sits inside a member behind that member's own lock.
//
// Members come in the order start-up creates them. A subsystem adds its member at its place in
// that order here, and one line at the same place in build_app_state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/http_client/http_client.h"
#include "server/analysis/archived.h"
#include "server/assistant/provider.h"
#include "server/app/args.h"
#include "server/auto_risk/state.h"
#include "server/execution/gate.h"
#include "server/execution/poll.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "server/history/snapshot.h"
#include "server/history/state.h"
#include "server/live/chart_source.h"
#include "server/live/venue_source.h"
#include "server/notify/documents.h"
#include "server/notify/feed.h"
#include "server/notify/routes/routes.h"
#include "server/sources/census.h"
#include "store/doc_store.h"

namespace qel::app {

// The User-Agent of the shared outgoing web client (venue requests).
inline constexpr std::string_view kWebUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TessalyTerminal/0.1";
inline constexpr std::chrono::milliseconds kWebTimeLimit{20'000};

struct AppState {
  std::shared_ptr<std::atomic<bool>> armed;                 // the runtime opt-in; the same flag is in execution
  std::filesystem::path config_dir;                         // --config-dir as given
  std::filesystem::path risk_brackets_path;                 // the risk-bracket table (may be missing)
  std::shared_ptr<FootprintSource> chart_source;            // the chart's footprint source
  std::shared_ptr<history::FundingLatest> funding_latest;   // the newest funding poll
  std::shared_ptr<platform::HttpClient> web_client;         // venue requests: 20 s, browser-like agent
  // What the funding and basis routes share beside the two members above: the venues' base
  // URLs and the routes' caches.
  std::shared_ptr<history::HistoryState> history;
  std::filesystem::path recorder_status_path;               // the recorder's "status.json"
  sources::CensusDirs census_dirs;                          // the venue census folders
  std::optional<std::string> calendar_url;                  // QEL_CALENDAR_URL; none: the public feed
  TenantStore local_store;                                  // tenant "local" over a store of its own
  std::shared_ptr<const execution::ExecutionConfig> execution;  // the gate, the keys' folder, the venue client
  DocHandle positions_doc;                                  // "positions.jsonl" of tenant "local", a store of its own
  std::filesystem::path data_dir;                           // --data-dir as given
  DocHandle plan_doc;                                       // "plan.json" of tenant "local", a store of its own
  DocHandle canvas_doc;                                     // "canvas.json" of tenant "local", a store of its own
  VenueSourceList sources_60s;                              // minute bars, every feed
  VenueSourceList sources_10s;                              // 10 s bars, the newest 4 hourly files
  std::shared_ptr<history::CandleStore> candles;            // minute candles and their hourly rollup
  std::shared_ptr<FootprintArchive> footprint_archive;      // archived footprint days
  std::shared_ptr<MarksMemo> archived_marks;                // analyses of archived bars
  std::shared_ptr<execution::PolledSlot> polled_position;   // the last venue position read, absent at start
  std::filesystem::path work_dir;                           // the current directory, "." when unreadable
  std::shared_ptr<notify::AlarmFeed> alarm_feed;            // the machine's alert feed and its Notifier cell
  std::shared_ptr<notify::NightMode> night_mode;            // the level alarms' night mode
  std::shared_ptr<notify::SpentAlertSet> spent_alert_set;   // ids of spent alerts
  std::shared_ptr<const notify::NotifyEnv> notify_env;      // notification services, vault protector, clock
  std::shared_ptr<assistant::AssistantProvider> assistant;  // the assistant back end over data_dir
  std::shared_ptr<auto_risk::AutoRiskCell> auto_risk;       // the automatic risk settings, last actions and status
  std::shared_ptr<auto_risk::StopLane> stop_lane;           // orders the pass's and the manual stop's stop sends
};

using AppStatePtr = std::shared_ptr<const AppState>;

// The current directory, "." when it cannot be read.
std::filesystem::path current_work_dir();

// The shared web client: 20 s and the browser-like User-Agent, or one with default settings
// when that cannot be built.
std::shared_ptr<platform::HttpClient> make_web_client(boost::asio::any_io_executor executor);

// What start-up hands the shared state besides the command line.
struct AppStateInputs {
  int refresh_ms = 100;
  std::filesystem::path risk_brackets_path;
  std::shared_ptr<FootprintSource> chart_source;
  boost::asio::any_io_executor executor;  // the runtime's, for the outgoing web client
  history::VenueEndpoints venues;         // the venues' base URLs
  execution::ExecutionEndpoints execution_endpoints;  // the execution venues' REST base URLs
  std::optional<std::string> calendar_url;  // the calendar feed's loopback override
  // The notification services' addresses and the vault's protector; none: the defaults over
  // the process environment.
  std::shared_ptr<const notify::NotifyEnv> notify_env;
};

// Builds the shared state from the command line and the results of the earlier start-up
// steps. Has no failure of its own.
AppStatePtr build_app_state(const ServerArgs& args, AppStateInputs inputs);

// What the automatic risk pass and routes use of the shared state: the block, the stop lane,
// the venue operations behind the gate, the chart's footprint, the last position read, the
// alert feed and the wall clock.
auto_risk::AutoRiskContextPtr auto_risk_context(const AppState& state);

// The automatic risk pass's alarms as alerts of the machine's feed (the only producer of alarms).
std::function<void(auto_risk::AlarmDraft)> auto_risk_alarm_raiser(std::shared_ptr<notify::AlarmFeed> feed);

}  // namespace qel::app
