#pragma once
// Captures the process log lines of one test (no colour, everything from debug up).
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "server/log/log.h"

namespace qel::history::testing {

class LogCapture {
 public:
  LogCapture() {
    log::install_logging(log::settings_from("debug", "1"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() { log::install_logging(log::settings_from(std::nullopt, "1"), nullptr); }
  std::string text() {
    log::flush_logging();
    return out_.str();
  }
  // How many lines hold `needle`.
  int count(const std::string& needle) {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace qel::history::testing
