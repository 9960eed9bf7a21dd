#pragma once
// A handler or a layer with everything inside it: answers one request.
//
// HEAD reaches the handler as method "HEAD"; whoever routes it treats it like GET. The listener
// then sends the answer's head only (Content-Length as for the body) and never its body, so no
// handler has to care about HEAD.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace qel::http
