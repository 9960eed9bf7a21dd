#include "server/app/run_server.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "core/env.h"
#include "platform/http_client/url_override.h"
#include "platform/child/child.h"
#include "server/app/checks.h"
#include "server/app/footprint_source.h"
#include "server/app/notify_startup.h"
#include "server/http/descriptors.h"
#include "server/http/listener.h"
#include "server/http/runtime.h"
#include "server/http/shutdown.h"
#include "server/log/log.h"
#include "platform/http_client/url_override.h"
#include "server/own/blocking.h"

namespace qel::app {

boost::asio::awaitable<int> run_server(ServerEnv env) {
  // 1. Log output.
  if (env.install_log) log::install_logging();

  // 2. Command line.
  ArgsOutcome parsed = parse_server_args(env.args, default_server_args());
  if (parsed.kind == ArgsOutcome::Kind::Usage) {
    const std::string_view usage = usage_text();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    co_return 0;
  }
  if (parsed.kind == ArgsOutcome::Kind::Refused) {
    log::error(parsed.refusal);
    co_return 2;
  }
  const ServerArgs& args = parsed.args;

  // Test overrides of the execution venues' base URLs, read once from the process environment
  // (never ".env"); only this computer may be named.
  execution::ExecutionEndpoints execution_endpoints = env.execution_endpoints;
  {
    const EnvPairs environment = process_environment();
    struct Override {
      std::string_view variable;
      std::string* url;
      bool* overridden;
    };
    for (const Override& o : {Override{"QEL_BLOFIN_URL", &execution_endpoints.blofin_live,
                                       &execution_endpoints.blofin_live_overridden},
                              Override{"QEL_BLOFIN_DEMO_URL", &execution_endpoints.blofin_demo,
                                       &execution_endpoints.blofin_demo_overridden},
                              Override{"QEL_BITUNIX_URL", &execution_endpoints.bitunix,
                                       &execution_endpoints.bitunix_overridden}}) {
      auto url = platform::loopback_url_override(o.variable, environment);
      if (!url) {
        log::error(url.error());
        co_return 2;
      }
      if (*url) {
        *o.url = std::move(**url);
        *o.overridden = true;
      }
    }
  }

  // The calendar feed's test override, read the same way.
  auto calendar_url = platform::loopback_url_override("QEL_CALENDAR_URL", process_environment());
  if (!calendar_url) {
    log::error(calendar_url.error());
    co_return 2;
  }

  // 3. Settings files.
  if (!check_settings_files(args.config_dir)) co_return 2;

  // 4. Risk-bracket table.
  std::filesystem::path risk_brackets = check_risk_brackets(args.config_dir);

  // 5. Live refresh period.
  const int refresh_ms = load_refresh_ms(args.config_dir);

  // 6. Chart source.
  auto chart_source = choose_chart_source(args.footprint, args.data_dir, std::chrono::milliseconds(refresh_ms));
  log_chart_source(*chart_source, args.data_dir);

  // 7. Shared state.
  auto executor = co_await boost::asio::this_coro::executor;
  auto notify_env = notify_env_from(process_environment());
  if (!notify_env) {
    log::error(notify_env.error());
    co_return 2;
  }
  AppStatePtr state = build_app_state(args, AppStateInputs{.refresh_ms = refresh_ms,
                                                           .risk_brackets_path = std::move(risk_brackets),
                                                           .chart_source = std::move(chart_source),
                                                           .executor = executor,
                                                           .venues = env.venues,
                                                           .execution_endpoints = std::move(execution_endpoints),
                                                           .calendar_url = std::move(*calendar_url),
                                                           .notify_env = std::move(*notify_env)});

  NotifyDelivery delivery = wire_notifications(*state);

  // 8. Background work; it runs from here on, also when a later step refuses.
  BackgroundWork work(executor, offline_from_env());
  start_background_work(state, work, env.periods.value_or(work_periods(refresh_ms)), std::move(delivery));

  // 9. Token key.
  if (!token_key_step(env.load_token_key)) co_return 1;

  // 10. Data-server mode.
  if (auto status = data_server_mode_step(args, env.data_server, work)) co_return *status;

  // 11. Router.
  http::Handler handler = build_router(state, args.ui_dir, args.ui_dir / "index.html", env.router);

  // 12. Listen and serve until a shutdown signal. The signal watcher is in place before the
  // listener is bound, so the "listening" line promises that Ctrl+C drains.
  const std::string addr = "127.0.0.1:" + std::to_string(args.port);
  http::ShutdownSignal shutdown(executor);
  http::ShutdownHooks hooks;
  hooks.on_requested = [] { log::info("shutdown requested"); };
  hooks.on_install_failed = [](const std::string& e) {
    // Serving goes on: stopping at once would end the server for no reason of the operator's.
    log::error("Ctrl+C handler cannot be installed; serving goes on without it", log::field("e", e));
  };
  hooks.on_repeated = [] {
    // Asked again while the drain waits on requests that do not end (a stalled client, a long
    // answer): the operator's second Ctrl+C stops the process instead of being ignored.
    log::error("shutdown forced: the requests still open are dropped");
    log::flush_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  };
  http::ShutdownWatcher watcher(executor, shutdown, std::move(hooks));
  auto listener = http::bind_loopback(executor, args.port);
  if (!listener) {
    log::error("failed to bind", log::field("addr", addr), log::field("e", listener.error()));
    co_return 2;
  }
  // Announced once Ctrl+C is handled, so a signal right after the line stops the server in order.
  log::info("qel-server listening (loopback only)", log::field("addr", addr),
            log::field("config_dir", args.config_dir), log::field("ui_dir", args.ui_dir),
            log::field("data_dir", args.data_dir));
  http::ServeOptions serve_options;
  // Connections may not take the descriptors that the server's own files need.
  http::raise_descriptor_limit();
  serve_options.on_accept_paused = [](std::size_t left, std::size_t limit) {
    log::warn("accepting paused: few file descriptors are left for the server's own files",
              log::field("left", left), log::field("limit", limit));
  };
  serve_options.connection_executors = std::move(env.connection_executors);
  auto served = co_await http::serve(*listener, std::move(handler), shutdown, std::move(serve_options));
  if (!served) {
    log::error("server error", log::field("e", served.error()));
    co_return 1;
  }
  co_return 0;
}

namespace {
constexpr int kHeapArenas = 2;
}  // namespace

void server_main(int argc, char** argv, ServerEnv env) {
  env.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A write to a closed pipe or socket fails with EPIPE instead of ending the process (an
  // assistant child that exits before it read its prompt); children get SIGPIPE back.
  platform::ignore_sigpipe();
  // Large answers (histories of tens of MB) are taken and freed by whichever thread serves
  // them. With an arena per thread, each thread keeps what it last freed, and the process
  // grows with the number of threads; two arenas reuse what one request freed for the next.
  ::mallopt(M_ARENA_MAX, kHeapArenas);
  std::unique_ptr<http::Runtime> runtime;
  try {
    runtime = std::make_unique<http::Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::_Exit(1);
  }
  own::use_blocking_pool(runtime->blocking_pool());
  env.connection_executors = runtime->connection_executors();
  int status = 1;
  try {
    status = runtime->block_on(run_server(std::move(env)));
  } catch (const std::exception& e) {
    log::error("server error", log::field("e", std::string(e.what())));
    status = 1;
  }
  log::flush_logging();
  std::fflush(stdout);
  std::fflush(stderr);
  // The runtime is left as it is: its threads and the background threads end with the process.
  std::_Exit(status);
}

}  // namespace qel::app
