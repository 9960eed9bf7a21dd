#pragma once
// The one shared state of the process, built once at start-up and handed, reference-counted and
// read-only, to the router, the background tasks and the worker threads. Whatever changes at run
// time sits inside a member behind that member's own lock.
//
// Members come in the order start-up creates them. A subsystem adds its member at its place in
// that order here, and one line at the same place in build_app_state.
#include <filesystem>
#include <memory>

#include "server/app/args.h"
#include "server/app/footprint_source.h"
#include "store/doc_store.h"

namespace qel::app {

struct AppState {
  std::filesystem::path config_dir;          // --config-dir as given
  std::filesystem::path risk_brackets_path;  // the risk-bracket table (may be missing)
  FootprintSource chart_source;              // the chart's footprint source
  TenantStore local_store;                   // tenant "local" over a store of its own
  std::filesystem::path data_dir;            // --data-dir as given
  std::filesystem::path work_dir;            // the current directory, "." when unreadable
};

using AppStatePtr = std::shared_ptr<const AppState>;

// The current directory, "." when it cannot be read.
std::filesystem::path current_work_dir();

// Builds the shared state from the command line and the results of the earlier start-up
// steps. Has no failure of its own.
AppStatePtr build_app_state(const ServerArgs& args, int refresh_ms,
                            std::filesystem::path risk_brackets_path, FootprintSource chart_source);

}  // namespace qel::app
