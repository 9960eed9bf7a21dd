/*
 * Wires GET /api/journal. The handler shares one heap copy of the work directory, and each request
 * runs the folder scan and the JSON rendering as one job on the blocking pool.
 */
#include "server/journal/routes.h"

#include "server/journal/notes.h"
#include "server/own/blocking.h"

namespace qel::journal {

std::string JournalScanJob::operator()() const { return journal_answer(scan_trade_journal(research_dir)); }

JournalScanJob journal_scan_job(const std::filesystem::path& work_dir) { return JournalScanJob{work_dir / "research"}; }

boost::asio::awaitable<http::Response> get_journal(const std::filesystem::path& work_dir, http::Request&) {
  auto answer = co_await own::run_blocking(journal_scan_job(work_dir));
  // An empty result from run_blocking is answered with an empty entry list, still with status 200.
  if (!answer) co_return http::Response::json(200, journal_answer({}));
  co_return http::Response::json(200, std::move(*answer));
}

router::RouteGroup journal_routes(std::filesystem::path work_dir) {
  router::RouteGroup g;
  auto dir = std::make_shared<const std::filesystem::path>(std::move(work_dir));
  g.get("/api/journal", [dir](http::Request& req) { return get_journal(*dir, req); });
  return g;
}

}  // namespace qel::journal
