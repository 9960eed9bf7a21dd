/*
 * HTTP handlers for the assistant. post_assistant checks the body in a fixed order: mode and
 * question, snapshot size, session id, effort. It then runs the provider check and prompt assembly
 * on the blocking pool, because both touch the file system, logs the run and asks the provider to
 * start. A started run is answered with a stream of newline-delimited JSON events.
 * assistant_status reports whether the program and the prompt folder are found, along with the
 * provider's busy flag. The route lambdas capture the context by shared pointer, which keeps it
 * alive for as long as the handlers exist.
 */
#include "server/assistant/routes.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/own/answers.h"
#include "server/own/blocking.h"
#include "server/router/extract.h"

namespace qel::assistant {
namespace {

namespace fs = std::filesystem;
using http::Response;

// Steps 7-10: the prompt folder, the mode's prompt file, the system prompt and the user
// prompt; or the 500 answer's message.
struct Prompts {
  std::string system;
  std::string user;
};

// The first failure in the order folder, mode file, system prompt is returned; a missing chat file
// gives "cannot read chat.md: " followed by the system's text.
Expected<Prompts, std::string> assemble_prompts(const fs::path& config_dir, Mode mode, const AskRequest& req,
                                                std::string_view question) {
  auto dir = find_prompt_dir(config_dir);
  if (!dir) return unexpected(std::string("The assistant's prompt folder was not found."));
  // The message names only the file, not the folder.
  const std::string file = mode == Mode::Overview ? "overview.md" : "chat.md";
  auto mode_prompt = read_text_file(*dir / file);
  if (!mode_prompt) return unexpected(fmt::format("cannot read {}: {}", file, mode_prompt.error()));
  auto system = build_system_prompt(*dir);
  if (!system) return unexpected(std::move(system.error()));
  return Prompts{std::move(*system), build_user_prompt(*mode_prompt, req.snapshot, mode, question)};
}

}  // namespace

// "ab-12" passes; "-ab", "ab_1" and 65 characters are refused. The id is passed as its own
// argument after "--resume", so a leading "-" is kept out.
bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<Response> post_assistant(const AssistantContext& context, AskRequest req) {
  // Mode and question.
  Mode mode;
  std::string question;
  // The mode is compared exactly and case-sensitively.
  if (req.mode == "overview") {
    mode = Mode::Overview;
  } else if (req.mode == "chat") {
    mode = Mode::Chat;
    // The question is trimmed, so whitespace alone counts as empty and gets 400.
    question = std::string(trim_white_space(req.message));
    if (question.empty()) co_return own::error_reply(400, "a question is needed");
  } else {
    co_return own::error_reply(400, "The mode must be \"overview\" or \"chat\".");
  }
  // The size is in bytes; a snapshot of exactly kSnapshotLimit bytes passes.
  if (req.snapshot.size() > kSnapshotLimit) co_return own::error_reply(413, "The market snapshot is too large.");

  std::optional<std::string> resume;
  // An empty session id is treated as absent, not as invalid.
  if (req.session_id && !req.session_id->empty()) {
    if (!is_session_id(*req.session_id)) co_return own::error_reply(400, "invalid session id");
    resume = *req.session_id;
  }

  std::string effort;
  // An absent or empty effort takes the mode's default: xhigh for an overview, high for chat.
  if (!req.effort || req.effort->empty()) {
    effort = mode == Mode::Overview ? kEffortXhigh : kEffortHigh;
  } else if (*req.effort == kEffortXhigh || *req.effort == kEffortHigh) {
    effort = *req.effort;
  } else {
    co_return own::error_reply(400, "The effort must be \"xhigh\" or \"high\".");
  }

  // The job captures a copy of the shared provider pointer, so the provider outlives the blocking
  // call.
  auto provider = context.provider;
  // A named job: GCC 12 destroys a lambda with owning captures twice when it is built inside
  // the co_await expression.
  auto job = [provider, config_dir = context.config_dir, mode, req = std::move(req),
              question]() -> Expected<Prompts, Response> {
    if (auto checked = provider->check(); !checked) return unexpected(own::error_reply(503, checked.error()));
    auto prompts = assemble_prompts(config_dir, mode, req, question);
    if (!prompts) return unexpected(own::error_reply(500, prompts.error()));
    return std::move(*prompts);
  };
  // There are two layers of result. The outer one fails only if the blocking pool itself fails
  // (500 with its text). The inner one carries a ready reply: 503 when the program is missing, 500
  // when prompt assembly fails.
  auto prepared = co_await own::run_blocking(std::move(job));
  if (!prepared) co_return own::error_reply(500, prepared.error().text);
  if (!*prepared) co_return std::move(prepared->error());
  Prompts prompts = std::move(**prepared);

  const std::string_view backend = provider->id();
  const std::string_view mode_text = mode_name(mode);
  const bool resumed = resume.has_value();
  const std::size_t prompt_bytes = prompts.user.size();
  // The log records sizes and flags, never the prompt text.
  log::info("assistant run", log::field("backend", backend), log::field("mode", mode_text),
            log::field("effort", effort), log::field("resumed", resumed), log::field("prompt_bytes", prompt_bytes));

  StartOutcome outcome = provider->start_run(RunRequest{
      .system_prompt = std::move(prompts.system),
      .prompt = std::move(prompts.user),
      .resume = std::move(resume),
      .effort = effort,
      .mode = mode,
  });
  // Busy becomes 409. Failed becomes 503, for example when the program vanished between the check
  // and the start.
  if (std::holds_alternative<Busy>(outcome))
    co_return own::error_reply(409, "The assistant is already answering. Wait for it to finish or stop it.");
  if (auto* failed = std::get_if<Failed>(&outcome)) co_return own::error_reply(503, failed->message);
  // Only Started is left here, because the other two alternatives returned above, so std::get
  // cannot throw.
  Response res = Response::streamed(200, "application/x-ndjson",
                                    assistant_event_stream(std::move(std::get<Started>(outcome).events)));
  res.headers.set("Cache-Control", "no-store");
  co_return res;
}

boost::asio::awaitable<Response> assistant_status(const AssistantContext& context) {
  auto provider = context.provider;
  // Both lookups touch the file system, so they run on the blocking pool.
  auto job = [provider, config_dir = context.config_dir] {
    return std::make_pair(provider->check(), find_prompt_dir(config_dir).has_value());
  };
  auto found = co_await own::run_blocking(std::move(job));
  if (!found) co_return own::error_reply(500, found.error().text);
  const auto& [checked, prompts_found] = *found;
  Json status = Json::object();
  // "available" needs both the program and the prompt folder; "reason" is null unless the check
  // failed.
  status["available"] = checked.has_value() && prompts_found;
  status["cli_found"] = checked.has_value();
  status["backend"] = provider->id();
  status["reason"] = checked ? Json(nullptr) : Json(checked.error());
  status["prompts_found"] = prompts_found;
  // busy is read after the job has finished, so it reflects the moment of the reply.
  status["busy"] = provider->busy();
  status["model"] = provider->model();
  co_return Response::json(200, to_json_text(status));
}

router::RouteGroup assistant_routes(std::shared_ptr<const AssistantContext> context) {
  router::RouteGroup g;
  // json_handler decodes the body into AskRequest before post_assistant sees it.
  g.post("/api/assistant", router::json_handler<AskRequest>([context](http::Request&, AskRequest req) {
    return post_assistant(*context, std::move(req));
  }));
  g.get("/api/assistant/status", [context](http::Request&) { return assistant_status(*context); });
  return g;
}

}  // namespace qel::assistant
