#pragma once
// The tenant a request acts for, worked out from its Authorization header and the process's
// modes (a token key installed means public mode; the data-server client's mode), the answer
// to a request that gets none, and the three route-group layers.
#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "core/identity.h"
#include "server/http/handler.h"
#include "server/http/headers.h"
#include "store/doc_store.h"

namespace qel::tenant {

struct TenantRejection {
  enum class Kind { CannotVerify, InvalidToken, Refused };
  Kind kind = Kind::CannotVerify;
  std::string text;  // InvalidToken: the detail; Refused: what would be needed

  static TenantRejection cannot_verify() { return {Kind::CannotVerify, {}}; }
  static TenantRejection invalid_token(std::string detail) { return {Kind::InvalidToken, std::move(detail)}; }
  static TenantRejection refused(std::string needed) { return {Kind::Refused, std::move(needed)}; }
};

// CannotVerify or InvalidToken only.
Expected<CurrentTenant, TenantRejection> resolve_tenant(const http::Headers& headers);

// 401 {"error","hint"} / 401 {"error":"invalid or expired token","detail"} / 403 {"error":"not entitled","needed"}.
http::Response auth_rejection_body(const TenantRejection& rejection);

// Route-group layers (router::Layer). An admitted request carries its CurrentTenant in its
// extensions.
boost::asio::awaitable<http::Response> require_signed_in(http::Request& req, const http::Handler& next);
boost::asio::awaitable<http::Response> require_own_installation(http::Request& req, const http::Handler& next);
boost::asio::awaitable<http::Response> require_local_trading(http::Request& req, const http::Handler& next);

// The trading routes' tenant: the one a layer put on the request, else resolve_tenant.
Expected<CurrentTenant, TenantRejection> extract_current_tenant(const http::Request& req);

// The tenant's position-journal handle and its store. For "local" both are the data
// directory's own store; for any other tenant a new file-system store rooted at the data
// directory, the handle keeping the relative path "{id}/positions.jsonl".
std::pair<DocHandle, TenantStore> open_tenant_store(const std::filesystem::path& data_dir, const CurrentTenant& tenant);

}  // namespace qel::tenant
