/*
 * Serves a UI directory's files as a request handler, with an index file as the fallback. The
 * handler shares an immutable pair of directory and index path. For each GET or HEAD it
 * percent-decodes the path and resolves it to a canonical regular file under the directory. It
 * then reads that file whole and labels it by extension. On any failure it serves the index file
 * as text/html instead.
 */
#include "server/router/ui_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/text.h"
#include "server/router/extract.h"

namespace qel::router {
namespace fs = std::filesystem;
namespace {

struct UiDir {
  fs::path dir;
  fs::path index;
};

// Reads in binary mode; nullopt on open failure or a stream error during the read.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Whether `inner` is `base` or lies below it (both canonical).
bool is_within(const fs::path& base, const fs::path& inner) {
  // Compares component by component, so "/srv/ui2" is not within "/srv/ui", unlike a string-prefix
  // test.
  auto b = base.begin();
  auto i = inner.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == inner.end() || *b != *i) return false;
  }
  return true;
}

// The regular file the request path names inside the UI directory, if any.
std::optional<fs::path> resolve(const fs::path& ui_dir, std::string_view raw_path) {
  // Decodes before splitting, so "%2F" separates segments and "%2e%2e" becomes a ".." segment
  // rejected below.
  const std::string decoded = percent_decode(raw_path);
  if (!is_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel;
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    const std::size_t slash = decoded.find('/', pos);
    const std::string seg =
        decoded.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Moving past the end ends the loop after the final segment.
    pos = slash == std::string::npos ? decoded.size() + 1 : slash + 1;
    // Empty and "." segments are dropped: "//a/./b" becomes "a/b".
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\\') != std::string::npos) return std::nullopt;
    rel /= seg;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(ui_dir, ec);
  if (ec) return std::nullopt;
  fs::path candidate = base / rel;
  // "/docs/" resolves to "docs/index.html" under the base.
  if (!decoded.empty() && decoded.back() == '/') candidate /= "index.html";
  // canonical follows symlinks and fails on a missing path, so a link leading outside fails
  // is_within and a missing file falls to the index.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !is_within(base, real)) return std::nullopt;
  if (fs::is_directory(real, ec)) {
    // A folder named without a trailing slash goes to its index.html, which is checked again
    // against the base.
    real = fs::canonical(real / "index.html", ec);
    if (ec || !is_within(base, real)) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

boost::asio::awaitable<http::Response> serve_ui(std::shared_ptr<const UiDir> ui, http::Request& req) {
  // HEAD is answered with the same body as GET here.
  if (req.method() != "GET" && req.method() != "HEAD") {
    http::Response r = http::Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    co_return r;
  }
  std::string_view path = req.path();
  if (path.empty()) path = "/";
  if (auto file = resolve(ui->dir, path)) {
    if (auto data = read_file(*file)) {
      http::Response r;
      r.status = 200;
      r.headers.set("content-type", std::string(content_type_for(*file)));
      r.body = std::move(*data);
      co_return r;
    }
  }
  // Reread on every request and always labelled text/html, whatever its extension.
  if (auto index = read_file(ui->index)) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "text/html");
    r.body = std::move(*index);
    co_return r;
  }
  co_return http::Response::empty(404);
}

}  // namespace

// Extensions are lowercased first, so "APP.JS" maps to text/javascript. No extension or an unknown
// one, such as ".gz" in "a.tar.gz", gets application/octet-stream.
std::string_view content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},         {".htm", "text/html"},
      {".css", "text/css"},           {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".json", "application/json"},
      {".map", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/x-icon"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".txt", "text/plain"},         {".wasm", "application/wasm"},
      {".wav", "audio/wav"},          {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},          {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

http::Handler ui_file_service(fs::path ui_dir, fs::path index_file) {
  auto ui = std::make_shared<const UiDir>(UiDir{std::move(ui_dir), std::move(index_file)});
  return [ui](http::Request& req) { return serve_ui(ui, req); };
}

}  // namespace qel::router
