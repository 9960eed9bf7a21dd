#pragma once
// The one data-server client of the process, installed once at start-up and never replaced:
// the base URL, its own HTTP client, the saved session ("account.json" in the data directory),
// the device-code sign-in under way, the time of the last refresh attempt and the fill flag.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "core/identity.h"
#include "platform/http_client/http_client.h"

namespace qel::upstream {

// The saved session: the content of "account.json" and the body of the token replies.
struct Stored {
  std::string token;
  std::int64_t expires_at = 0;  // unix seconds
  std::string tenant;
  std::string device;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// The device-code sign-in under way.
struct PendingSignIn {
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_at = 0;  // unix seconds
  std::string status;
  // Which poll task this sign-in belongs to; never shown. A task acts only while its own code
  // is the pending one.
  std::string device_code;
};

// Unix seconds, whole, a clock before 1970 reading 0.
using Clock = std::function<std::int64_t()>;
// Waits the given time (a timer on the runtime; tests give one that returns at once).
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

std::int64_t system_unix_now();

inline constexpr std::string_view kUpstreamUserAgent = "TessalyTerminal/0.1";
inline constexpr std::string_view kLogTarget = "qel_server::upstream";

struct UpstreamOptions {
  std::chrono::milliseconds time_limit{60'000};
  Clock clock;        // system_unix_now when empty
  Sleep sleep;        // a steady timer on the executor when empty
  std::chrono::seconds refresh_period{60};
  // Largest relayed reply body; past it a forward answers unavailable.
  std::size_t forward_reply_cap = std::size_t{256} << 20;
};

class UpstreamClient : public std::enable_shared_from_this<UpstreamClient> {
 public:
  std::string base;  // without trailing "/"
  std::shared_ptr<platform::HttpClient> http;
  std::filesystem::path account_path;
  bool is_fill = false;
  boost::asio::any_io_executor executor;
  Clock clock;
  Sleep sleep;
  std::chrono::seconds refresh_period{60};
  std::size_t forward_reply_cap = std::size_t{256} << 20;

  std::int64_t now() const { return clock(); }

  // Each value behind its own lock, held only to copy or replace it.
  mutable std::shared_mutex session_mu;
  std::optional<Stored> session;
  mutable std::shared_mutex refresh_mu;
  std::int64_t last_refresh_attempt = 0;
  mutable std::shared_mutex pending_mu;
  std::optional<PendingSignIn> pending;
  // Serialises every change of the session together with its file work, so memory and file
  // never disagree and a late writer cannot undo a newer change.
  std::mutex save_mu;
};

// Builds a client (reading "account.json" of the data directory) without installing it.
Expected<std::shared_ptr<UpstreamClient>, std::string> make_upstream_client(std::string_view base, bool fill,
                                                                            const std::filesystem::path& data_dir,
                                                                            boost::asio::any_io_executor executor,
                                                                            UpstreamOptions options = {});
// Start-up's step: builds the client and installs it as the process-wide value (a second call
// keeps the first and still succeeds). The only failure is an HTTP client that cannot be built.
Expected<void, std::string> build_upstream_client(std::string_view base, bool fill,
                                                  const std::filesystem::path& data_dir,
                                                  boost::asio::any_io_executor executor, UpstreamOptions options = {});
// The installed client, or null.
UpstreamClient* upstream_client();
// "local", "client" or "fill".
std::string_view upstream_mode();

std::optional<Stored> read_session(const UpstreamClient& client);
// Replaces the session in memory and on disk (none signs out and deletes the file).
void save_session(UpstreamClient& client, std::optional<Stored> session);
// The tenant of the saved session in client mode (from the token's subject), if usable now.
std::optional<CurrentTenant> session_tenant();
std::optional<CurrentTenant> session_tenant_of(const UpstreamClient& client);

// "account.json" text: four members, two-space indent, no final line feed.
std::string stored_file_text(const Stored& s);
// Strict decode of a stored session (whitespace around allowed, duplicates refused).
Expected<Stored, std::string> decode_stored(std::string_view bytes);
// The body of a data-server reply decoded as a session.
Expected<Stored, std::string> decode_stored_session(const platform::HttpReply& reply);

// "{status} {reason}" as statuses are printed in messages.
std::string status_text(int status);

namespace detail {
// Writes the file through a temporary sibling with mode 0600, flushed, then renamed.
Expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces the session and does the file work; the caller holds save_mu.
void save_session_locked(UpstreamClient& client, std::optional<Stored> session);
}  // namespace detail

namespace testing {
// Tests only: replaces (or removes, with null) the installed client.
void set_upstream_client(std::shared_ptr<UpstreamClient> client);
}  // namespace testing

}  // namespace qel::upstream
