/*
 * Assembles the process's shared state from the command line and the start-up inputs, and derives
 * from that state the context the automatic risk pass uses. build_app_state makes the web client
 * and the history state first, then builds every member in declaration order, giving one armed
 * flag and one work directory to both the state and the execution config. auto_risk_alarm_raiser
 * turns the pass's alarm drafts into alarms on the feed.
 */
#include "server/app/app_state.h"

#include <limits>

#include "server/chart_docs/canvas_store.h"
#include "server/chart_docs/plan.h"
#include "core/wall_clock.h"
#include "server/auto_risk/settings_file.h"
#include "server/auto_risk/venue_link.h"
#include "server/live/venue_list.h"
#include "server/positions/journal.h"
#include "server/sources/recorder.h"

namespace qel::app {

// Uses the error_code overload, so an unreadable current directory gives "." and never throws.
std::filesystem::path current_work_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

// Tries the 20 s limit and the browser-like agent first. If that client cannot be created it falls
// back to default options, and if that fails too it returns nullptr, so callers must allow an
// empty pointer.
std::shared_ptr<platform::HttpClient> make_web_client(boost::asio::any_io_executor executor) {
  platform::HttpClientOptions options;
  options.time_limit = kWebTimeLimit;
  options.user_agent = std::string(kWebUserAgent);
  if (auto client = platform::HttpClient::create(executor, options)) return *client;
  auto fallback = platform::HttpClient::create(executor, platform::HttpClientOptions{});
  return fallback ? *fallback : nullptr;
}

namespace {

// The services' public addresses and the protector over the user's key.
std::shared_ptr<const notify::NotifyEnv> default_notify_env() {
  // Only the protector is set, over the vault key path taken from the process environment; the
  // other fields keep their defaults.
  auto env = std::make_shared<notify::NotifyEnv>();
  env->protector = std::make_shared<const platform::Protector>(platform::default_vault_key_path(process_environment()));
  return env;
}

}  // namespace

AppStatePtr build_app_state(const ServerArgs& args, AppStateInputs inputs) {
  const std::chrono::nanoseconds refresh_period = std::chrono::milliseconds(inputs.refresh_ms);
  auto funding_latest = std::make_shared<history::FundingLatest>();
  // The web client and the funding cell go to the history state here, before the designated
  // initializer below moves them into the state, so this call must stay ahead of the return.
  auto web_client = make_web_client(inputs.executor);
  auto history = history::make_history_state(web_client, funding_latest, std::move(inputs.venues));
  // One flag object is held by both the state's armed member and the execution config, so a change
  // to it is seen by both.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  const std::filesystem::path work_dir = current_work_dir();
  // Designators must follow AppState's declaration order or the code does not compile, and the
  // initializers run in that order, so a new member goes at the same place in both.
  return std::make_shared<const AppState>(AppState{
      .armed = armed,
      .config_dir = args.config_dir,
      .risk_brackets_path = std::move(inputs.risk_brackets_path),
      .chart_source = std::move(inputs.chart_source),
      .funding_latest = std::move(funding_latest),
      .web_client = std::move(web_client),
      .history = std::move(history),
      .recorder_status_path = sources::recorder_status_path(args.data_dir),
      .census_dirs = sources::census_dirs(args.data_dir),
      .calendar_url = std::move(inputs.calendar_url),
      .local_store = open_local_tenant(args.data_dir),
      .execution = std::make_shared<const execution::ExecutionConfig>(execution::new_execution_config(
          work_dir, args.config_dir, armed, inputs.executor, std::move(inputs.execution_endpoints))),
      .positions_doc = positions::open_position_journal(args.data_dir),
      .data_dir = args.data_dir,
      .plan_doc = chart_docs::open_plan_store(args.data_dir),
      .canvas_doc = chart_docs::open_canvas_store(args.data_dir),
      .sources_60s = build_venue_sources(args.data_dir, refresh_period, 60,
                                         std::numeric_limits<std::uint64_t>::max()),
      .sources_10s = build_venue_sources(args.data_dir, refresh_period, 10, 4),
      .candles = history::new_candle_store(args.data_dir),
      .footprint_archive = new_footprint_archive(args.data_dir),
      .archived_marks = std::make_shared<MarksMemo>(),
      .polled_position = std::make_shared<execution::PolledSlot>(),
      .work_dir = work_dir,
      .alarm_feed = std::make_shared<notify::AlarmFeed>(),
      .night_mode = notify::open_night_mode(args.data_dir),
      .spent_alert_set = std::make_shared<notify::SpentAlertSet>(),
      .notify_env = inputs.notify_env ? std::move(inputs.notify_env) : default_notify_env(),
      .assistant = assistant::make_claude_code_provider(args.data_dir, inputs.executor),
      .auto_risk = auto_risk::new_auto_risk_block(auto_risk::load_auto_risk_settings(open_local_tenant(args.data_dir))),
      .stop_lane = std::make_shared<auto_risk::StopLane>(),
  });
}

// The context copies the state's members, so it can outlive the reference it was built from;
// now_ms reads the wall clock on each call.
auto_risk::AutoRiskContextPtr auto_risk_context(const AppState& state) {
  auto ctx = std::make_shared<auto_risk::AutoRiskContext>();
  ctx->config_dir = state.config_dir;
  ctx->data_dir = state.data_dir;
  ctx->local_store = state.local_store;
  ctx->block = state.auto_risk;
  ctx->stop_lane = state.stop_lane;
  ctx->venue = auto_risk::execution_venue_ops(state.execution);
  ctx->read_footprint = auto_risk::chart_footprint_reader(state.chart_source);
  ctx->read_position = auto_risk::polled_position_reader(state.polled_position);
  ctx->push_alarm = auto_risk_alarm_raiser(state.alarm_feed);
  ctx->now_ms = wall_clock_ms;
  return ctx;
}

// A null feed gives an empty function, which then becomes the context's push_alarm. Otherwise the
// lambda keeps the feed alive, maps StopMoved drafts to the StopMoved sound and maps every other
// sound to AlertsAreBlind.
std::function<void(auto_risk::AlarmDraft)> auto_risk_alarm_raiser(std::shared_ptr<notify::AlarmFeed> feed) {
  if (!feed) return {};
  return [feed = std::move(feed)](auto_risk::AlarmDraft draft) {
    notify::Alarm alarm;
    alarm.at_ms = draft.at_ms;
    alarm.kind = std::move(draft.kind);
    alarm.sound = std::string(notify::alarm_sound_name(draft.sound == auto_risk::AlarmDraft::Sound::StopMoved
                                                           ? notify::AlarmSound::StopMoved
                                                           : notify::AlarmSound::AlertsAreBlind));
    alarm.title = std::move(draft.title);
    alarm.body = std::move(draft.body);
    notify::push_alarm(*feed, std::move(alarm));
  };
}

}  // namespace qel::app
