#pragma once
// The page's own files from the UI directory, with the index file for every path that names
// no file (the page's client-side addresses).
#include <filesystem>
#include <string_view>

#include "server/http/handler.h"

namespace qel::router {

// GET and HEAD only (405 with "Allow: GET,HEAD" otherwise). The percent-decoded path names a
// file under `ui_dir`; a path ending in "/" (or naming a folder) names that folder's
// "index.html". A path that would leave the directory (a ".." segment, a link pointing
// outside), is not UTF-8 or names nothing is answered 200 with `index_file` as text/html;
// 404 with an empty body when the index file is missing too.
http::Handler ui_file_service(std::filesystem::path ui_dir, std::filesystem::path index_file);

// The content type sent for a file, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace qel::router
