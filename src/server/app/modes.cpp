/*
 * Two start-up steps decide whether the process may go on. token_key_step turns
 * tenant::token_key_step's outcome into go or stop, with a log line. data_server_mode_step builds
 * the data-server client through DataServerHooks and starts the session refresh. The default_
 * functions fill these seams with this build's tenant and upstream calls, so callers can pass
 * their own loader and hooks instead.
 */
#include "server/app/modes.h"

#include "server/log/log.h"
#include "server/tenant/token/token.h"
#include "server/upstream/account.h"
#include "server/upstream/client.h"

namespace qel::app {

LoadTokenKey default_load_token_key() {
  return [](const std::string& pem_path) { return tenant::load_token_key(pem_path); };
}

bool token_key_step(const LoadTokenKey& load) {
  const tenant::TokenKeyStep step = tenant::token_key_step(load);
  // NoKey and Installed let start-up continue; only Unusable stops it.
  switch (step.outcome) {
    case tenant::TokenKeyStep::Outcome::NoKey:
      return true;
    case tenant::TokenKeyStep::Outcome::Unusable:
      log::error("QEL_PUBLIC_KEY_PEM is set but unusable; refusing to start unguarded",
                 log::field("key", step.key), log::field("e", step.error));
      return false;
    case tenant::TokenKeyStep::Outcome::Installed:
      log::info("public mode: tenant tokens are verified", log::field("key", step.key));
      return true;
  }
  // Reached only for an outcome value outside the three named ones.
  return false;
}

DataServerHooks default_data_server_hooks() {
  DataServerHooks h;
  h.build_upstream_client = [](const std::string& base_url, bool fill, const std::filesystem::path& data_dir,
                               boost::asio::any_io_executor executor) {
    return upstream::build_upstream_client(base_url, fill, data_dir, std::move(executor));
  };
  // The refresh talks only to the data server named on the command line, so it runs offline too.
  h.start_token_refresh = [](BackgroundWork& work) {
    work.start_task([](std::shared_ptr<const StopFlag>) { return upstream::token_refresh_task(); });
  };
  return h;
}

std::optional<int> data_server_mode_step(const ServerArgs& args, const DataServerHooks& hooks,
                                         BackgroundWork& work) {
  // --upstream is checked first. When both flags are given, the client is built for --upstream
  // with fill false, and --fill-from is not read. This branch is the only one that returns none.
  if (args.upstream) {
    auto built = hooks.build_upstream_client(*args.upstream, false, args.data_dir, work.executor());
    if (!built) {
      log::error("--upstream is set but the client could not be built", log::field("e", built.error()));
      return 1;
    }
    log::info("client mode: derived and reference routes come from the cloud",
              log::field("upstream", *args.upstream));
    hooks.start_token_refresh(work);
    return std::nullopt;
  }
  if (args.fill_from) {
    // The same builder is used with fill true, so the client knows to fall back to the server.
    auto built = hooks.build_upstream_client(*args.fill_from, true, args.data_dir, work.executor());
    if (!built) {
      log::error("--fill-from is set but the client could not be built", log::field("e", built.error()));
      return 1;
    }
    log::info("fill mode: this machine's record first, the server's where it has none (sign in to enable)",
              log::field("fill_from", *args.fill_from));
    hooks.start_token_refresh(work);
  }
  // Reached whenever --upstream is absent, with or without --fill-from, so start-up ends here with
  // status 1.
  log::error(
      "this is a client build and --upstream was not given; it has no local history to serve and no "
      "tenant of its own");
  return 1;
}

}  // namespace qel::app
