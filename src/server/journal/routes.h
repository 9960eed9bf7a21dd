#pragma once
// GET /api/journal: the operator's trade notes. Start-up merges journal_routes() into the router
// behind the own-installation layer; the handler makes no check of its own.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"

namespace qel::journal {

// Lists the notes of `work_dir`/research on the blocking pool; a failed scan lists none.
boost::asio::awaitable<http::Response> get_journal(const std::filesystem::path& work_dir, http::Request& req);

// The blocking-pool job: the notes of the research folder.
struct JournalScanJob {
  std::filesystem::path research_dir;
  std::string operator()() const;
};
JournalScanJob journal_scan_job(const std::filesystem::path& work_dir);

router::RouteGroup journal_routes(std::filesystem::path work_dir);

}  // namespace qel::journal
