#include "server/app/app_state.h"

namespace qel::app {

std::filesystem::path current_work_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

AppStatePtr build_app_state(const ServerArgs& args, int /*refresh_ms*/,
                            std::filesystem::path risk_brackets_path,
                            FootprintSource chart_source) {
  return std::make_shared<const AppState>(AppState{
      .config_dir = args.config_dir,
      .risk_brackets_path = std::move(risk_brackets_path),
      .chart_source = std::move(chart_source),
      .local_store = open_local_tenant(args.data_dir),
      .data_dir = args.data_dir,
      .work_dir = current_work_dir(),
  });
}

}  // namespace qel::app
