/*
 * Decides who a request comes from and whether it may reach a route. resolve_tenant reads the
 * Authorization header in public mode (a token key is configured); otherwise it falls back to the
 * upstream client's session or an anonymous identity. guard applies one of three admission rules
 * to that result, stores the tenant on the request and calls the next handler. auth_rejection_body
 * renders rejections as JSON, and open_tenant_store maps a tenant to its document store and
 * positions journal.
 */
#include "server/tenant/tenant.h"

#include "json/writer.h"
#include "server/tenant/token/token.h"
#include "server/upstream/client.h"

namespace qel::tenant {
namespace {

bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

bool public_mode() { return token_key() != nullptr; }

enum class Admission { SignedIn, OwnInstallation, LocalTrading };

bool admits(Admission a, const CurrentTenant& t) {
  switch (a) {
    case Admission::SignedIn:
      return !(public_mode() && t.is_anonymous());
    case Admission::OwnInstallation: {
      auto* client = upstream::upstream_client();
      // Own installation needs a local tenant outside public mode, with either no upstream client
      // or one whose is_fill is set.
      return t.is_local() && !public_mode() && (!client || client->is_fill);
    }
    case Admission::LocalTrading:
      return !public_mode();
  }
  return false;
}

std::string_view needed(Admission a) {
  switch (a) {
    case Admission::SignedIn:
      return "a signed-in account";
    case Admission::OwnInstallation:
      return "the operator's own installation";
    case Admission::LocalTrading:
      return "orders are placed, and trades kept, on the user's own machine, never on the company's servers";
  }
  return "";
}

boost::asio::awaitable<http::Response> guard(Admission a, http::Request& req, const http::Handler& next) {
  auto tenant = resolve_tenant(req.headers());
  if (!tenant) co_return auth_rejection_body(tenant.error());
  if (!admits(a, *tenant)) co_return auth_rejection_body(TenantRejection::refused(std::string(needed(a))));
  // Storing the tenant lets extract_current_tenant reuse it instead of resolving the headers
  // again.
  req.extensions().insert(std::move(*tenant));
  co_return co_await next(req);
}

}  // namespace

Expected<CurrentTenant, TenantRejection> resolve_tenant(const http::Headers& headers) {
  auto header = headers.get("Authorization");
  if (header && !visible(*header)) header.reset();
  if (header) {
    std::string_view token = *header;
    // The "Bearer " prefix is optional and case-sensitive, so "bearer x" keeps its prefix and is
    // verified as it stands; surrounding whitespace is trimmed afterwards.
    if (token.size() >= 7 && token.starts_with("Bearer ")) token.remove_prefix(7);
    token = trim(token);
    // Outside public mode any credential that is sent is refused as unverifiable, even a
    // well-formed one, rather than ignored.
    if (!public_mode()) return unexpected(TenantRejection::cannot_verify());
    auto claims = verify_tenant_token(token);
    if (!claims) return unexpected(TenantRejection::invalid_token(std::move(claims.error())));
    auto tenant = tenant_from_claims(*claims);
    if (!tenant) return unexpected(TenantRejection::invalid_token(std::move(tenant.error())));
    return std::move(*tenant);
  }
  if (public_mode()) return anonymous_identity();
  auto* client = upstream::upstream_client();
  // With no upstream client, or a fill client, a local request is anonymous; otherwise the
  // client's session tenant is used when it has one.
  if (!client || client->is_fill) return anonymous_identity();
  if (auto t = upstream::session_tenant_of(*client)) return std::move(*t);
  return anonymous_identity();
}

http::Response auth_rejection_body(const TenantRejection& rejection) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  int status = 401;
  switch (rejection.kind) {
    case TenantRejection::Kind::CannotVerify:
      w.field("error", "A credential was sent and this server cannot verify it.");
      w.field("hint", "The local installation sends no Authorization header.");
      break;
    case TenantRejection::Kind::InvalidToken:
      w.field("error", "invalid or expired token");
      w.field("detail", rejection.text);
      break;
    case TenantRejection::Kind::Refused:
      // Refusals answer 403, while the two credential failures keep 401.
      status = 403;
      w.field("error", "not entitled");
      w.field("needed", rejection.text);
      break;
  }
  w.end_object();
  return http::Response::json(status, std::move(out));
}

boost::asio::awaitable<http::Response> require_signed_in(http::Request& req, const http::Handler& next) {
  return guard(Admission::SignedIn, req, next);
}
boost::asio::awaitable<http::Response> require_own_installation(http::Request& req, const http::Handler& next) {
  return guard(Admission::OwnInstallation, req, next);
}
boost::asio::awaitable<http::Response> require_local_trading(http::Request& req, const http::Handler& next) {
  return guard(Admission::LocalTrading, req, next);
}

Expected<CurrentTenant, TenantRejection> extract_current_tenant(const http::Request& req) {
  if (const auto* t = req.extensions().get<CurrentTenant>()) return *t;
  return resolve_tenant(req.headers());
}

std::pair<DocHandle, TenantStore> open_tenant_store(const std::filesystem::path& data_dir, const CurrentTenant& tenant) {
  if (tenant.id == kLocalTenantId) {
    TenantStore first = open_local_tenant(data_dir);
    std::filesystem::path journal = doc_file_path(first, data_dir, StateKey::Positions{});
    // The journal path is taken from the first store before it moves into the handle, and a second
    // local store is opened for the returned pair.
    return {DocHandle{std::move(first), std::move(journal)}, open_local_tenant(data_dir)};
  }
  TenantStore ts{tenant, std::make_shared<FsDocStore>(data_dir)};
  // Other tenants use an FsDocStore held through a shared pointer, with the journal at
  // "<id>/positions.jsonl" relative to it.
  DocHandle handle{ts, std::filesystem::path(tenant.id + "/positions.jsonl")};
  return {std::move(handle), std::move(ts)};
}

}  // namespace qel::tenant
