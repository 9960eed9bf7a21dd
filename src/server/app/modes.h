#pragma once
// How the process stands to tenant tokens and to the data server: the token-key step and the
// data-server mode step of start-up, each over a seam that the cloud-account subsystem fills.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/expected.h"
#include "server/app/args.h"
#include "server/app/background.h"

namespace qel::app {

// Installs the token key named by QEL_PUBLIC_KEY_PEM (the variable's value); an error text
// when it cannot be used.
using LoadTokenKey = std::function<Expected<void, std::string>(const std::string& pem_path)>;

// The tenant-token key loader of this build.
LoadTokenKey default_load_token_key();

// The token-key step: nothing to do when QEL_PUBLIC_KEY_PEM is unset; otherwise `load` it, and
// when the value is not UTF-8 or does not load, log "QEL_PUBLIC_KEY_PEM is set but unusable; refusing
// to start unguarded" and return false (start-up then ends with status 1).
bool token_key_step(const LoadTokenKey& load);

struct DataServerHooks {
  // Builds and installs the one data-server client; the client's error text on failure.
  std::function<Expected<void, std::string>(const std::string& base_url, bool fill,
                                            const std::filesystem::path& data_dir,
                                            boost::asio::any_io_executor executor)>
      build_upstream_client;
  // Starts the session refresh task (client and fill mode).
  std::function<void(BackgroundWork&)> start_token_refresh;
};

// The data-server client of this build and its session refresh task.
DataServerHooks default_data_server_hooks();

// The data-server mode step: returns the exit status when start-up ends here (1), or none when
// it goes on to the router (client mode).
std::optional<int> data_server_mode_step(const ServerArgs& args, const DataServerHooks& hooks,
                                         BackgroundWork& work);

}  // namespace qel::app
