#pragma once
// POST /api/assistant (ask for an overview or a chat answer, streamed as newline-delimited
// JSON events) and GET /api/assistant/status. Both reach the back end only through the
// AssistantProvider.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/decode.h"
#include "server/assistant/provider.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"

namespace qel::assistant {

inline constexpr std::size_t kSnapshotLimit = 1'500'000;

struct AskRequest {
  std::string mode;
  std::string message;                    // absent: empty; null is refused
  std::optional<std::string> session_id;  // text or null
  std::string snapshot;
  std::optional<std::string> effort;  // text or null
};

constexpr auto json_record(JsonType<AskRequest>) {
  return json_record_spec("AskRequest", json_required("mode", &AskRequest::mode),
                          json_defaulted("message", &AskRequest::message),
                          json_optional("session_id", &AskRequest::session_id),
                          json_required("snapshot", &AskRequest::snapshot),
                          json_optional("effort", &AskRequest::effort));
}

// What the two routes use.
struct AssistantContext {
  std::shared_ptr<AssistantProvider> provider;
  std::filesystem::path config_dir;
};

// Whether `id` may name a session to resume: 1-64 of 0-9, a-f, A-F and "-", not starting with
// "-".
bool is_session_id(std::string_view id);

boost::asio::awaitable<http::Response> post_assistant(const AssistantContext& context, AskRequest request);
boost::asio::awaitable<http::Response> assistant_status(const AssistantContext& context);

router::RouteGroup assistant_routes(std::shared_ptr<const AssistantContext> context);

}  // namespace qel::assistant
