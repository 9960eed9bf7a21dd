#pragma once
// The server's own answers: the JSON error answer every route uses, the health answer, the
// read-only view of the two settings files and the no-route answer of the API.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::own {

// `status` with the body {"error": message}, the message unchanged.
http::Response error_reply(std::uint16_t status, std::string message);

// 200 {"ok":true,"service":"qel-server"}.
http::Response health();

// GET /api/config/{name}: "weights" or "probabilities" (exactly) read anew from `config_dir`
// and answered as {"name", "path", "config"}; 404 for any other name, 500 with the settings
// error's text when the file cannot be read or parsed.
http::Response get_config(const std::filesystem::path& config_dir, std::string_view name);

// 404 "This server has no route for {}. ..." with the request's raw path, no query.
http::Response api_fallback(const http::Request& req);

}  // namespace qel::own
