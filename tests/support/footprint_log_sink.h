#pragma once
// Keeps the process log events of one test: level and the event text (message, then the fields
// as " name=value"), without time stamps or colour. Header-only.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "server/log/log.h"

namespace qel::testing {

struct KeptEvent {
  std::string level;  // "WARN", "INFO", ...
  std::string text;   // "message a=1 b=2"
};

class FootprintLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<KeptEvent> events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    events_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level;
    switch (msg.level) {
      case spdlog::level::err: level = "ERROR"; break;
      case spdlog::level::warn: level = "WARN"; break;
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::debug: level = "DEBUG"; break;
      default: level = "TRACE"; break;
    }
    events_.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<KeptEvent> events_;
};

// Installs a sink for the life of the object (everything from debug up), then puts the
// default output back.
class KeptLog {
 public:
  KeptLog() : sink_(std::make_shared<FootprintLogSink>()) {
    log::install_logging(log::settings_from("debug", "1"), sink_);
  }
  ~KeptLog() { log::install_logging(log::settings_from(std::nullopt, "1"), nullptr); }
  std::vector<KeptEvent> events() { return sink_->events(); }
  // "LEVEL text" of every event, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.level + " " + e.text);
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<FootprintLogSink> sink_;
};

}  // namespace qel::testing
