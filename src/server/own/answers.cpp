/*
 * Builds the server's own HTTP answers with JSON bodies. Every failure here is answered through
 * error_reply. get_config maps one of two fixed names to its TOML file in the given directory,
 * reads it on each call and returns it converted to JSON. api_fallback answers API requests that
 * no route took.
 */
#include "server/own/answers.h"

#include "json/writer.h"
#include "store/settings.h"

namespace qel::own {

http::Response error_reply(std::uint16_t status, std::string message) {
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  w.field("error", message);
  w.end_object();
  return http::Response::json(status, std::move(body));
}

http::Response health() { return http::Response::json(200, R"({"ok":true,"service":"qel-server"})"); }

http::Response get_config(const std::filesystem::path& config_dir, std::string_view name) {
  std::string_view file;
  if (name == "weights") {
    file = "weights.toml";
  } else if (name == "probabilities") {
    file = "probabilities.toml";
  } else {
    // The unknown name is echoed into the message exactly as it arrived.
    return error_reply(404, "There are no settings named " + std::string(name) + ".");
  }
  const std::filesystem::path path = config_dir / file;
  auto loaded = load_settings_toml(path);
  // A read or parse failure of a known name is a 500, not a 404.
  if (!loaded) return error_reply(500, settings_error_text(loaded.error()));
  std::string body;
  JsonWriter w(body);
  w.begin_object();
  w.field("name", name);
  // The reported path is the directory joined with the file name, in the platform's string form.
  w.field("path", path.string());
  w.key("config");
  w.value(toml_to_json(loaded->doc));
  w.end_object();
  return http::Response::json(200, std::move(body));
}

http::Response api_fallback(const http::Request& req) {
  std::string_view path = req.path();
  // An empty request path is reported as / so the message never names an empty route.
  if (path.empty()) path = "/";
  return error_reply(404, "This server has no route for " + std::string(path) +
                              ". It may be older than the feature that calls it.");
}

}  // namespace qel::own
