#pragma once
// The program's entry and its start-up sequence: command line, settings checks, the chart
// source, the shared state and background work, the token key, the data-server mode, the
// router, and serving on the loopback listener until SIGINT or SIGTERM.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/app/background.h"
#include "server/app/modes.h"
#include "server/app/routes.h"

namespace qel::app {

// What run_server takes besides the process environment; each seam has its production default.
struct ServerEnv {
  std::vector<std::string> args;  // the command line without the program's name
  bool install_log = true;        // install the log output as the first step
  LoadTokenKey load_token_key = default_load_token_key();
  DataServerHooks data_server = default_data_server_hooks();
  RouterOptions router;
  std::optional<WorkPeriods> periods;  // none: derived from the live refresh period
  history::VenueEndpoints venues;      // the venues' base URLs
  // The execution venues' base URLs; QEL_BLOFIN_URL, QEL_BLOFIN_DEMO_URL and QEL_BITUNIX_URL of
  // the process environment replace them.
  execution::ExecutionEndpoints execution_endpoints;
  // Where accepted connections run (the runtime's connection contexts); empty: on strands of
  // run_server's own executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// Exit status: 0 after the usage or after serving ended on a signal; 1 for an unusable token
// key, a data-server client that cannot be built, no --upstream, or a failure while serving;
// 2 for a refused command line, a missing or unparsable settings file, or a port that cannot
// be bound.
boost::asio::awaitable<int> run_server(ServerEnv env);

// Creates the runtime, runs run_server on it, flushes the log and standard output and ends the
// process with the status (std::_Exit: detached threads never meet static destructors).
[[noreturn]] void server_main(int argc, char** argv, ServerEnv env = {});

}  // namespace qel::app
