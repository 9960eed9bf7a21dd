#include "server/own/blocking.h"

#include <atomic>
#include <stdexcept>

#include "core/text.h"

namespace qel::own {
namespace {

std::atomic<boost::asio::thread_pool*> g_pool{nullptr};

}  // namespace

void use_blocking_pool(boost::asio::thread_pool& pool) { g_pool.store(&pool); }

boost::asio::thread_pool& blocking_pool() {
  if (auto* p = g_pool.load()) return *p;
  static boost::asio::thread_pool fallback;
  return fallback;
}

namespace detail {

std::uint64_t next_job_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::string panicked_text(std::uint64_t id, std::exception_ptr e) {
  const std::string prefix = "task " + std::to_string(id) + " panicked";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return prefix + " with message " + debug_quote(ex.what());
  } catch (const std::string& s) {
    return prefix + " with message " + debug_quote(s);
  } catch (const char* s) {
    return prefix + " with message " + debug_quote(s);
  } catch (...) {
    return prefix;
  }
}

std::string cancelled_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

}  // namespace detail
}  // namespace qel::own
