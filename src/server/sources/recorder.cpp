/*
 * Turns the recorder's status file into the object the page shows, judging liveness from the
 * file's publish timestamp against the clock value passed in. Failures to read, decode or parse
 * become absent_recorder_status objects with a state and an explanation, so callers always receive
 * JSON.
 */
#include "server/sources/recorder.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "core/text.h"
#include "store/file_io.h"

namespace qel::sources {

namespace fs = std::filesystem;

fs::path recorder_status_path(const fs::path& data_dir) { return data_dir / "status.json"; }

std::int64_t wall_clock_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock before 1970 is reported as 0 rather than as a negative count.
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

Json absent_recorder_status(const fs::path& path, std::string_view state, std::string explanation) {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["recorder"] = std::string(state);
  out["live"] = false;
  out["status_file"] = path.string();
  out["explanation"] = std::move(explanation);
  out["streams"] = Json::array();
  return out;
}

Json read_recorder_status(const fs::path& path, std::int64_t now_ns) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) {
    const IoError& e = bytes.error();
    // Only a missing file means not_started; any other OS or I/O error is reported as unreadable.
    if (e.kind == IoError::Kind::Os && e.code == ENOENT) {
      return absent_recorder_status(path, "not_started",
                                    "The recorder has not run against this data directory yet. To start it, run " +
                                        std::string(kRecorderCommand) + " in a terminal.");
    }
    return absent_recorder_status(path, "unreadable",
                                  "The recorder's status file could not be read (" + e.message + ").");
  }
  if (!is_utf8(*bytes)) {
    return absent_recorder_status(path, "unreadable",
                                  "The recorder's status file could not be read (stream did not contain valid UTF-8).");
  }
  auto parsed = read_json(*bytes);
  if (!parsed) {
    return absent_recorder_status(path, "unreadable",
                                  "The recorder's status file is not valid JSON. The recorder may be part way through "
                                  "writing it, or the file may be damaged.");
  }
  Json status = std::move(*parsed);
  // A top-level value that is not an object is passed through unannotated, since no keys can be
  // set on it.
  if (!status.is_object()) return status;

  std::optional<std::int64_t> published;
  if (auto it = status.find("published_at_nanos"); it != status.end()) published = json_as_i64(*it);
  std::optional<std::int64_t> age_ms;
  if (published) {
    std::int64_t age_ns = 0;
    // When now minus published overflows, the age saturates: a negative timestamp gives the
    // largest value and a positive one the smallest, and both count as stale.
    if (__builtin_sub_overflow(now_ns, *published, &age_ns)) {
      age_ns = *published < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    age_ms = age_ns / 1'000'000;  // toward zero
  }
  // Example: published 14 999 999 999 ns ago gives 14 999 ms and is live, while 15 000 000 000 ns
  // gives 15 000 and is stale; a future timestamp is stale, except one less than 1 ms ahead, which
  // truncates to 0 and counts as live.
  const bool live = age_ms && *age_ms >= 0 && *age_ms < kRecorderStaleAfterMs;

  // Members the recorder wrote keep their place; new ones go at the end.
  status["status_file"] = path.string();
  status["age_ms"] = age_ms ? Json(*age_ms) : Json(nullptr);
  status["stale_after_ms"] = kRecorderStaleAfterMs;
  status["live"] = live;
  status["recorder"] = live ? "running" : "stale";
  if (!live) {
    status["explanation"] =
        age_ms ? "The recorder last published its status " + std::to_string(*age_ms / 1000) + "s ago, which is past the " +
                     std::to_string(kRecorderStaleAfterMs / 1000) +
                     "s limit. The counters shown are its final state and are not live."
               : std::string("The status file carries no publish timestamp, so it cannot be judged current.");
  }
  return status;
}

}  // namespace qel::sources
