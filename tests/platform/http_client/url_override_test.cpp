/*
 * Checks loopback_url_override, which reads one named variable from a given environment map. It
 * accepts the value only as an http or https origin on this computer: a loopback host with an
 * optional valid port, and no user info, path or query. An accepted value comes back unchanged, an
 * unset or empty one as no override, and anything else as an error naming the variable.
 */
#include "platform/http_client/url_override.h"

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(UrlOverride, TakesOnlyThisComputersAddresses) {
  struct Case {
    const char* value;
    bool taken;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.2", true},
      {"https://[::1]:9", true},
      {"http://LOCALHOST:1234", true},
      {"HTTP://localhost", true},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://user:pw@127.0.0.1", false},
      {"http://evil.example@127.0.0.1", false},
      {"http://127.0.0.1:8080/path", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1?x=1", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {"http://", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:", false},
      {"http://[::2]", false},
      {"https://example.com", false},
  };
  for (const Case& c : cases) {
    auto r = loopback_url_override("QEL_BITUNIX_URL", {{"QEL_BITUNIX_URL", c.value}});
    if (c.taken) {
      ASSERT_TRUE(r) << c.value;
      // The value is returned as given, not lowercased.
      EXPECT_EQ(*r, std::optional<std::string>(c.value));
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(),
                "QEL_BITUNIX_URL may only name this computer (127.0.0.1, [::1] or localhost); it exists for tests.");
    }
  }
}

TEST(UrlOverride, UnsetOrEmptyIsNone) {
  // Unset, empty, or only other variables set all give no override rather than an error.
  EXPECT_EQ(*loopback_url_override("QEL_NTFY_URL", {}), std::nullopt);
  EXPECT_EQ(*loopback_url_override("QEL_NTFY_URL", {{"QEL_NTFY_URL", ""}}), std::nullopt);
  EXPECT_EQ(*loopback_url_override("QEL_NTFY_URL", {{"QEL_TWILIO_URL", "http://10.0.0.1"}}), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
