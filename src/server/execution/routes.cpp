/*
 * Serves the execution routes. The status route reports the selected venue, its host and the key
 * readiness of both venues. The order route parses the side, resolves a target, builds one rung,
 * sends it through place_orders and records an operator decision in the tenant's store before
 * answering. The arm route sets the shared armed flag and records a decision in the same way.
 * Decision writes run on the blocking pool, and their success does not change any response. Tenant
 * and body rejections return early, before any flag is set, order sent or decision written.
 */
#include "server/execution/routes.h"

#include "account/blofin/blofin.h"
#include "core/text.h"
#include "json/plain_number.h"
#include "server/execution/ladders.h"
#include "server/log/log.h"
#include "server/own/blocking.h"
#include "server/positions/decisions.h"
#include "server/positions/journal.h"
#include "server/router/extract.h"
#include "server/sources/execution_venues.h"
#include "server/tenant/tenant.h"

namespace qel::execution {

using boost::asio::awaitable;
using http::Request;
using http::Response;

namespace {

// Fields shared by both body forms; the two empty subtypes exist only so that each can carry its
// own json_record spec.
struct ManualOrderFields {
  std::string side;
  double price = 0;
  double notional = 0;
  std::string client_id;
  std::optional<bool> reduce_only;
};
// The object form: reduce_only may be left out.
struct ManualOrderObject : ManualOrderFields {};
// The array form: all five values.
struct ManualOrderRow : ManualOrderFields {};

}  // namespace
}  // namespace qel::execution

namespace qel::execution {
namespace {

// Object form: when reduce_only is left out, the optional stays empty, and post_order then reads
// it as false.
constexpr auto json_record(JsonType<ManualOrderObject>) {
  return json_record_spec("ManualOrder", json_required("side", &ManualOrderObject::side),
                          json_required("price", &ManualOrderObject::price),
                          json_required("notional", &ManualOrderObject::notional),
                          json_required("client_id", &ManualOrderObject::client_id),
                          json_optional("reduce_only", &ManualOrderObject::reduce_only));
}
// Same fields as the object spec, but here reduce_only is required.
constexpr auto json_record(JsonType<ManualOrderRow>) {
  return json_record_spec("ManualOrder", json_required("side", &ManualOrderRow::side),
                          json_required("price", &ManualOrderRow::price),
                          json_required("notional", &ManualOrderRow::notional),
                          json_required("client_id", &ManualOrderRow::client_id),
                          json_required("reduce_only", &ManualOrderRow::reduce_only));
}

// Works for either subtype because both inherit the same fields; the strings are moved out of the
// parsed form.
template <class F>
ManualOrder to_order(F&& f) {
  return ManualOrder{std::move(f.side), f.price, f.notional, std::move(f.client_id), f.reduce_only};
}

// The injected clock is used when one is set; otherwise the positions wall clock is used.
std::int64_t now_of(const ExecutionRoutesState& state) { return state.now_ms ? state.now_ms() : positions::wall_clock_ms(); }

// The decision write, on the blocking pool; its result changes no answer.
struct DecisionJob {
  TenantStore ts;
  positions::Decision decision;
  std::int64_t at_ms = 0;
  // The decision is moved out, so each job is meant to run once; write_decision never reads the
  // bool it returns.
  bool operator()() { return positions::record_decision(ts, std::move(decision), at_ms).has_value(); }
};

// The request coroutine resumes only after the write has finished, but a failed write still lets
// the caller answer normally.
awaitable<void> write_decision(TenantStore ts, positions::Decision decision, std::int64_t at_ms) {
  DecisionJob job{std::move(ts), std::move(decision), at_ms};
  co_await own::run_blocking(std::move(job));
}

}  // namespace

// A leading '[' selects the five-value array form; anything else is tried as the object form. On
// failure, out is left as it was.
bool json_decode(JsonDecoder& d, ManualOrder& out) {
  if (d.peek() == '[') {
    ManualOrderRow row;
    if (!d.read(row)) return false;
    out = to_order(std::move(row));
    return true;
  }
  ManualOrderObject obj;
  if (!d.read(obj)) return false;
  out = to_order(std::move(obj));
  return true;
}

// Keys are loaded under the current safety mode. When they are missing, the error lists the unset
// names and the entry carries only ready false and a note. Example: Bitunix with nothing set gives
// id, label, ready false and "Add … to the .env file."
Json venue_readiness(const ExecutionConfig& config, TradingVenue venue) {
  const SafetyMode mode = read_safety_mode(config);
  auto keys = load_venue_credentials(config, venue, mode);
  Json o = Json::object();
  o["id"] = std::string(account::venue_id(venue));
  o["label"] = std::string(account::venue_label(venue));
  if (!keys) {
    o["ready"] = false;
    o["note"] = "This venue is not set up yet. Add " + join_texts(keys.error()) + " to the .env file.";
    return o;
  }
  o["ready"] = true;
  // Only the masked key goes out; the secret is reported only as whether it is non-blank after
  // trimming.
  o["key"] = account::mask_api_key(keys->api_key);
  o["secret_loaded"] = !trim_white_space(keys->api_secret).empty();
  o["size_unit"] = std::string(account::venue_size_unit(venue));
  o["instrument"] = std::string(account::venue_instrument(venue));
  o["note"] = venue == TradingVenue::Blofin
                  ? "Blofin is connected and its account can be read, but Blofin requires KYC before it accepts "
                    "orders, so orders are refused until KYC is complete."
                  : "Reading the account and placing orders have both been verified against the live venue.";
  return o;
}

// effective needs both the runtime opt-in and Live mode; armed under any other mode reports armed
// true and effective false. Both venues are listed whichever one is selected.
Json execution_status(const ExecutionConfig& config) {
  const SafetyMode mode = read_safety_mode(config);
  const bool armed = has_runtime_opt_in(config);
  const TradingVenue venue = read_execution_venue(config);
  Json o = Json::object();
  o["armed"] = armed;
  o["mode"] = std::string(account::safety_mode_name(mode));
  o["effective"] = armed && mode == SafetyMode::Live;
  o["venue"] = std::string(account::venue_id(venue));
  o["venue_label"] = std::string(account::venue_label(venue));
  o["instrument"] = std::string(account::venue_instrument(venue));
  o["size_unit"] = std::string(account::venue_size_unit(venue));
  const auto host = execution_host(config, venue, mode);
  // host is null when execution_host yields nothing for this venue and mode.
  o["host"] = host ? Json(*host) : Json(nullptr);
  Json venues = Json::array();
  venues.push_back(venue_readiness(config, TradingVenue::Blofin));
  venues.push_back(venue_readiness(config, TradingVenue::Bitunix));
  o["venues"] = std::move(venues);
  o["exchange"] = sources::execution_venues_json();
  // True only when Bitunix is the selected venue.
  o["stop_trigger_selectable"] = read_execution_venue(config) == TradingVenue::Bitunix;
  return o;
}

awaitable<Response> get_execution(const ExecutionRoutesState& state, Request&) {
  co_return Response::json(200, execution_status(*state.config).dump());
}

awaitable<Response> post_order(const ExecutionRoutesState& state, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  auto body = co_await router::json_body<ManualOrder>(req);
  if (!body) co_return std::move(body.error());
  const ExecutionConfig& config = *state.config;

  // The side is trimmed and lowercased first, so " Long " matches as long and becomes Buy.
  const std::string side_text = ascii_lower(trim_white_space(body->side));
  OrderSide side;
  if (side_text == "buy" || side_text == "long") {
    side = OrderSide::Buy;
  } else if (side_text == "sell" || side_text == "short") {
    side = OrderSide::Sell;
  } else {
    // An unrecognised side still answers 200, with ok false, and records no decision.
    Json o = Json::object();
    o["ok"] = false;
    o["outcome"] = "The side " + debug_quote(side_text) + " is not recognised. Use long or short.";
    // The replace handler substitutes bad UTF-8 in the echoed side text instead of throwing while
    // dumping.
    co_return Response::json(200, o.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  const std::int64_t now = now_of(state);
  const bool reduce_only = body->reduce_only.value_or(false);

  const TradingVenue venue = read_execution_venue(config);
  ExecutionOutcome outcome = ExecutionOutcome::idle();
  // When the target cannot be resolved, its error becomes the outcome itself, and a decision is
  // still recorded below.
  auto target = resolve_execution_target(config, venue);
  if (!target) {
    outcome = std::move(target.error());
  } else {
    // No rung comes back when price and notional do not make one whole size unit at this venue;
    // that becomes a skipped outcome, not an error.
    auto rung = build_venue_order(venue, side, body->price, body->notional, body->client_id, reduce_only);
    if (!rung) {
      outcome = ExecutionOutcome::skipped("That price and size do not make one whole " +
                                          std::string(account::venue_size_unit(venue)) + " at " +
                                          std::string(account::venue_label(venue)) + ".");
    } else {
      // A one-rung ladder, so the hand order goes through the same placing path as ladders.
      std::vector<OrderRung> ladder;
      ladder.push_back(std::move(*rung));
      std::vector<OrderOutcome> rungs =
          co_await place_orders(std::move(ladder), target->base_url, now, config, target->credentials, target->opt_in,
                                target->mode, venue);
      outcome = sent_outcome(*target, venue, std::move(rungs));
    }
  }
  // sent is true if any rung was accepted; check is true if any rung's fate is unknown. A blocked
  // or skipped outcome leaves both false.
  bool sent = false, check = false;
  if (const auto* s = outcome.sent_if()) {
    for (const OrderOutcome& r : s->rungs) {
      sent = sent || r.is_accepted();
      check = check || r.is_unknown();
    }
  }
  const std::string text = describe_execution_outcome(outcome);

  positions::Decision d;
  d.actor = "operator";
  d.kind = "manual-order";
  d.summary = text;
  // Uses the side text as the operator sent it, not the normalised one.
  d.reasoning.push_back("A " + body->side + " order on BTC-USDT at " + format_plain_double(body->price) + " for " +
                        format_plain_double(body->notional) + " USDT after leverage.");
  Json context = Json::object();
  context["side"] = body->side;
  context["price"] = body->price;
  context["notional"] = body->notional;
  context["reduce_only"] = reduce_only;
  context["sent"] = sent;
  context["outcome"] = text;
  d.context = std::move(context);
  // open_tenant_store returns a pair, and only its second member, the store, is used.
  TenantStore ts = tenant::open_tenant_store(state.data_dir, *tenant).second;
  // Written after the attempt and before answering, so refused, skipped and blocked orders are
  // journalled too.
  co_await write_decision(std::move(ts), std::move(d), now);

  Json o = Json::object();
  o["ok"] = sent;
  o["check_the_venue"] = check;
  o["outcome"] = text;
  o["detail"] = account::debug_execution_outcome(outcome);
  co_return Response::json(200, o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> post_execution_arm(const ExecutionRoutesState& state, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  auto body = co_await router::json_body<ArmRequest>(req);
  if (!body) co_return std::move(body.error());
  const ExecutionConfig& config = *state.config;

  // The flag is reached through a pointer, so the const config still lets it change, and every
  // holder of this config sees the change; the previous value is discarded.
  config.armed->exchange(body->armed);
  const SafetyMode mode = read_safety_mode(config);
  // armed is read back through has_runtime_opt_in after the write rather than taken from the body.
  const bool armed = has_runtime_opt_in(config);
  const bool effective = armed && mode == SafetyMode::Live;
  TenantStore ts = tenant::open_tenant_store(state.data_dir, *tenant).second;
  const TradingVenue venue = read_execution_venue(config);
  const std::string mode_name(account::safety_mode_name(mode));
  const std::string label(account::venue_label(venue));

  positions::Decision d;
  d.actor = "operator";
  d.kind = body->armed ? "arm-live" : "disarm-live";
  // Three summaries: orders will go out; arming was requested but the mode is not live; or
  // disarmed.
  if (effective) {
    d.summary = "Live execution is armed and orders will reach " + label + ".";
  } else if (body->armed) {
    d.summary = "Arming was requested, but the safety mode is " + mode_name + ", so nothing will be sent.";
  } else {
    d.summary = "Live execution is disarmed.";
  }
  d.reasoning.push_back("The safety mode is " + mode_name + " and this session is " +
                        (armed ? "armed" : "not armed") + ".");
  Json context = Json::object();
  context["armed"] = armed;
  context["mode"] = mode_name;
  context["effective"] = effective;
  context["venue"] = std::string(account::venue_id(venue));
  d.context = std::move(context);
  co_await write_decision(std::move(ts), std::move(d), now_of(state));
  // Warns only when orders can actually be sent, not on every arm request.
  if (effective) log::warn("LIVE EXECUTION ARMED by the operator");

  Json o = Json::object();
  o["armed"] = armed;
  o["mode"] = mode_name;
  o["venue"] = std::string(account::venue_id(venue));
  o["venue_label"] = label;
  o["effective"] = effective;
  o["note"] = effective ? "Live execution is armed and orders will reach the venue."
              : armed   ? "Execution is armed, but the safety mode is not live, so nothing will be sent."
                        : "Execution is disarmed.";
  co_return Response::json(200, o.dump());
}

// Each handler captures the shared_ptr, so the state lives as long as the routes do; the handlers
// themselves take it by reference.
router::RouteGroup execution_routes(std::shared_ptr<const ExecutionRoutesState> state) {
  router::RouteGroup g;
  g.post("/api/order", [state](Request& req) { return post_order(*state, req); });
  g.get("/api/execution", [state](Request& req) { return get_execution(*state, req); });
  g.post("/api/execution/arm", [state](Request& req) { return post_execution_arm(*state, req); });
  return g;
}

}  // namespace qel::execution
