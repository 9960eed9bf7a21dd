/*
 * Builds, installs and reads the process's data-server client and keeps its saved session both in
 * memory and in account.json. make_upstream_client creates the HTTP client, loads any readable
 * saved session and fills in defaults. build_upstream_client publishes the first client through an
 * atomic pointer that upstream_client reads without locking, while installed_holder keeps it
 * alive. Session changes take save_mu and write or delete the file before swapping the in-memory
 * value under session_mu; session_tenant_of takes the tenant from the saved token's subject
 * without verifying it.
 */
#include "server/upstream/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_status.h"
#include "json/decode.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/tenant/token/token.h"

namespace qel::upstream {
namespace asio = boost::asio;

// All four members are required, so an account.json missing any of them loads as no session.
constexpr auto json_record(JsonType<Stored>) {
  return json_record_spec("Stored", json_required("token", &Stored::token),
                          json_required("expires_at", &Stored::expires_at), json_required("tenant", &Stored::tenant),
                          json_required("device", &Stored::device));
}

namespace {

std::mutex install_mu;
std::shared_ptr<UpstreamClient> installed_holder;
std::atomic<UpstreamClient*> installed{nullptr};

// The timer runs on the executor of the awaiting coroutine.
asio::awaitable<void> timer_sleep(std::chrono::seconds s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::int64_t system_unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string status_text(int status) { return status_line_text(status); }

std::string stored_file_text(const Stored& s) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{ExponentStyle::Short, 2});
  w.begin_object();
  w.field("token", s.token);
  w.field("expires_at", s.expires_at);
  w.field("tenant", s.tenant);
  w.field("device", s.device);
  w.end_object();
  return out;
}

Expected<Stored, std::string> decode_stored(std::string_view bytes) {
  auto s = decode_json<Stored>(bytes);
  if (!s) return unexpected(s.error().detail());
  return std::move(*s);
}

Expected<Stored, std::string> decode_stored_session(const platform::HttpReply& reply) {
  return decode_stored(reply.body);
}

Expected<std::shared_ptr<UpstreamClient>, std::string> make_upstream_client(std::string_view base, bool fill,
                                                                            const std::filesystem::path& data_dir,
                                                                            asio::any_io_executor executor,
                                                                            UpstreamOptions options) {
  platform::HttpClientOptions http_options;
  http_options.time_limit = options.time_limit;
  http_options.user_agent = std::string(kUpstreamUserAgent);
  auto http = platform::HttpClient::create(executor, http_options);
  if (!http) return unexpected(std::move(http.error()));

  auto client = std::make_shared<UpstreamClient>();
  client->http = std::move(*http);
  client->account_path = data_dir / "account.json";
  {
    // A missing, unreadable or undecodable account.json leaves the client signed out and is not an
    // error.
    std::ifstream in(client->account_path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (!in.bad()) {
        auto stored = decode_stored(ss.str());
        if (stored) client->session = std::move(*stored);
      }
    }
  }
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  client->base = std::move(b);
  client->is_fill = fill;
  client->executor = executor;
  // Empty options fall back to the system clock and a steady timer.
  client->clock = options.clock ? options.clock : Clock(&system_unix_now);
  client->sleep = options.sleep ? options.sleep : Sleep(&timer_sleep);
  client->refresh_period = options.refresh_period;
  client->forward_reply_cap = options.forward_reply_cap;
  return client;
}

Expected<void, std::string> build_upstream_client(std::string_view base, bool fill,
                                                  const std::filesystem::path& data_dir,
                                                  asio::any_io_executor executor, UpstreamOptions options) {
  auto client = make_upstream_client(base, fill, data_dir, std::move(executor), std::move(options));
  if (!client) return unexpected(std::move(client.error()));
  std::lock_guard lk(install_mu);
  // First client wins; a later call still builds a whole client, HTTP client and file read
  // included, then drops it.
  if (installed.load() == nullptr) {
    installed_holder = std::move(*client);
    installed.store(installed_holder.get(), std::memory_order_release);
  }
  return {};
}

// Acquire pairs with the release store, so a reader that sees the pointer sees the finished
// client.
UpstreamClient* upstream_client() { return installed.load(std::memory_order_acquire); }

std::string_view upstream_mode() {
  const UpstreamClient* c = upstream_client();
  if (!c) return "local";
  return c->is_fill ? "fill" : "client";
}

namespace testing {
void set_upstream_client(std::shared_ptr<UpstreamClient> client) {
  std::lock_guard lk(install_mu);
  installed_holder = std::move(client);
  installed.store(installed_holder.get(), std::memory_order_release);
}
}  // namespace testing

std::optional<Stored> read_session(const UpstreamClient& client) {
  std::shared_lock lk(client.session_mu);
  return client.session;
}

namespace detail {

Expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The temporary sibling is the path plus ".tmp"; O_TRUNC discards what an earlier attempt left
  // in it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(errno_text(errno));
  auto fail = [&](int e) -> Expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(errno_text(e));
  };
  // open's mode applies only on creation and is narrowed by umask, so fchmod sets 0600 also on a
  // temporary file that already existed.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::string_view left = bytes;
  // write can store fewer bytes than asked; the loop resumes after the stored part and retries on
  // EINTR.
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed before the rename, so the final name only ever points at flushed contents.
  if (::fsync(fd) != 0) return fail(errno);
  // On a close failure the descriptor is not closed again; only the temporary file is removed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return unexpected(errno_text(e));
  }
  // rename replaces the old file in one step, so a reader sees either the old session or the new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return unexpected(errno_text(e));
  }
  // The directory is flushed so the rename itself persists; this step is best effort and its
  // failures are ignored.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void save_session_locked(UpstreamClient& client, std::optional<Stored> session) {
  // The file first, then the session everyone sees: once the account status says signed in (or
  // out), the saved session on disk already says so too.
  const std::string file = client.account_path.string();
  if (!session) {
    // Signing out with no file present counts as success; other removal failures are only logged.
    if (::unlink(client.account_path.c_str()) != 0 && errno != ENOENT) {
      std::string e = errno_text(errno);
      log::event(log::Level::Warn, kLogTarget, "could not remove the saved session", log::field("file", file),
                 log::field("e", e));
    }
  } else {
    std::error_code ec;
    // Errors here are ignored; a missing directory makes the write below fail and be logged.
    std::filesystem::create_directories(client.account_path.parent_path(), ec);
    auto written = write_private_file(client.account_path, stored_file_text(*session));
    // A failed write is only logged, and the session still changes in memory below.
    if (!written)
      log::event(log::Level::Warn, kLogTarget, "could not keep the token on disk", log::field("e", written.error()),
                 log::field("file", file));
  }
  // session_mu is held only for the swap, so readers never wait on file work.
  std::unique_lock lk(client.session_mu);
  client.session = std::move(session);
}

}  // namespace detail

void save_session(UpstreamClient& client, std::optional<Stored> session) {
  // Takes save_mu for the caller; code already holding it, as logout does, calls
  // save_session_locked directly.
  std::lock_guard lk(client.save_mu);
  detail::save_session_locked(client, std::move(session));
}

std::optional<CurrentTenant> session_tenant_of(const UpstreamClient& client) {
  // Fill mode yields no session tenant.
  if (client.is_fill) return std::nullopt;
  auto s = read_session(client);
  if (!s) return std::nullopt;
  // A session is usable through its expires_at second: at now 100, expires_at 100 passes and 99
  // does not.
  if (s->expires_at < client.now()) return std::nullopt;
  // The claims are read without checking signature or token expiry; only the stored expires_at is
  // checked.
  auto claims = tenant::read_token_claims(s->token);
  if (!claims) return std::nullopt;
  auto t = tenant::tenant_from_claims(*claims);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::optional<CurrentTenant> session_tenant() {
  const UpstreamClient* c = upstream_client();
  if (!c) return std::nullopt;
  return session_tenant_of(*c);
}

}  // namespace qel::upstream
