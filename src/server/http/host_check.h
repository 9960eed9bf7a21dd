#pragma once
// Requests addressed to another name (a page on another site that rebinds its name to this
// computer) are turned away, so that only pages of this computer drive the API.
#include <string_view>

#include "core/loopback.h"
#include "server/http/handler.h"

namespace qel::http {

// Whether a Host value (":authority" on HTTP/2) names this computer (see core/loopback.h).
using qel::host_is_loopback;

// Whether the request may be served: no host at all, or a loopback one.
bool request_host_allowed(const Request& request);

// Whether the request may be served as to the page that sent it: no Origin header, or every
// one naming this computer ("http" or "https", a loopback host as above, nothing after it).
// A page of another site can send a form or a plain-text POST here without asking first; its
// browser names that page in Origin.
bool request_origin_allowed(const Request& request);

// The 403 answer for a request addressed elsewhere.
Response forbidden_host_response();

// The 403 answer for a request sent by a page of another site.
Response forbidden_origin_response();

// `inner` behind the host and origin checks: refused requests never reach it.
Handler with_host_check(Handler inner);

}  // namespace qel::http
