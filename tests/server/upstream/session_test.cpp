/*
 * Checks how the account file is read, written and removed, and how the installed upstream client
 * exposes the session. Each case writes or saves through the fixture's data directory. It then
 * reads back through read_session, read_account or a freshly made client. The tests pin which file
 * contents count as signed in, the exact text and mode of a saved file, and how failures and
 * concurrent saves behave. They also pin where the tenant comes from, and that the upstream client
 * is installed only once.
 */
#include <sys/stat.h>

#include <thread>

#include "server/upstream/account.h"
#include "support/token_minter.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

// The exact text save_session writes: two-space indent, keys in this order, no newline at the end.
constexpr const char* kGoodFile = "{\n  \"token\": \"a.b.c\",\n  \"expires_at\": 1800000100,\n  \"tenant\": \"acme-1\",\n  \"device\": \"pc\"\n}";

using Session = UpstreamFixture;

// A file reads as signed in only when it is one JSON object with each of the four keys once.
// expires_at must be a whole number that fits a signed 64-bit integer. Unknown keys, surrounding
// whitespace and a negative expiry are accepted. Reading never rewrites the file and logs nothing,
// even when it rejects it.
TEST_F(Session, AccountFileTable) {
  struct Case {
    std::string name, text;
    bool signed_in;
  } cases[] = {
      {"as written", kGoodFile, true},
      {"unknown key", R"({"token":"t","expires_at":1,"tenant":"x","device":"d","extra":[1,{}]})", true},
      {"whitespace around", " \n\t" + std::string(kGoodFile) + "\n\n ", true},
      {"negative expiry", R"({"token":"t","expires_at":-5,"tenant":"x","device":"d"})", true},
      {"no device", R"({"token":"t","expires_at":1,"tenant":"x"})", false},
      {"fractional expiry", R"({"token":"t","expires_at":1.5,"tenant":"x","device":"d"})", false},
      {"exponent expiry", R"({"token":"t","expires_at":1e9,"tenant":"x","device":"d"})", false},
      {"text expiry", R"({"token":"t","expires_at":"1","tenant":"x","device":"d"})", false},
      {"null expiry", R"({"token":"t","expires_at":null,"tenant":"x","device":"d"})", false},
      {"expiry past i64", R"({"token":"t","expires_at":9223372036854775808,"tenant":"x","device":"d"})", false},
      {"token twice", R"({"token":"t","token":"u","expires_at":1,"tenant":"x","device":"d"})", false},
      {"trailing content", std::string(kGoodFile) + "x", false},
      {"two documents", std::string(kGoodFile) + kGoodFile, false},
      {"not json", "token=abc", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    write_account(c.text);
    auto client = make("http://127.0.0.1:1", false, false);
    EXPECT_EQ(read_session(*client).has_value(), c.signed_in) << c.name;
    EXPECT_EQ(read_account(), c.text) << c.name << ": the file is left as it is";
  }
  // With no file at all, the session is signed out.
  std::filesystem::remove(account());
  EXPECT_FALSE(read_session(*make("http://127.0.0.1:1", false, false)));
  EXPECT_EQ(logs(), "");
}

TEST_F(Session, BaseLosesEveryTrailingSlashOnly) {
  struct Case {
    std::string given, base;
  } cases[] = {{"http://h:1//", "http://h:1"}, {"http://h:1/x", "http://h:1/x"}, {"///", ""}, {"http://h/a/", "http://h/a"}};
  for (const auto& c : cases) EXPECT_EQ(make(c.given, false, false)->base, c.base);
}

TEST_F(Session, SavedFileIsExactPrivateAndReadsBack) {
  auto client = make("http://127.0.0.1:1");
  // Quote, backslash and non-ASCII text must survive the escaping in the written file.
  Stored s{"tok\"en\\x", 1800000100, "acme-1", "pc \u00e9"};
  save_session(*client, s);  // the data directory does not exist yet
  auto text = read_account();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"token\": \"tok\\\"en\\\\x\",\n  \"expires_at\": 1800000100,\n  \"tenant\": \"acme-1\",\n"
                   "  \"device\": \"pc \u00e9\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(account().c_str(), &st), 0);
  // The file is readable and writable by its owner alone, and no .tmp file is left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(dir / "account.json.tmp"));
  EXPECT_EQ(decode_stored(*text).value(), s);
  EXPECT_EQ(read_session(*make("http://127.0.0.1:1", false, false)), s);

  // Signing out deletes the file; doing so again when nothing is there logs nothing.
  save_session(*client, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(account()));
  save_session(*client, std::nullopt);  // nothing there: silent
  EXPECT_EQ(logs(), "");
}

TEST_F(Session, FailedWritesAndDeletesAreReported) {
  auto client = make("http://127.0.0.1:1");
  // A folder at the file's path makes both the write and the delete fail. Memory still follows
  // each save, and each failure is logged.
  std::filesystem::create_directories(account());  // a folder where the file should be
  save_session(*client, Stored{"t", 1, "x", "d"});
  EXPECT_TRUE(read_session(*client)) << "the new session stays in memory";
  EXPECT_NE(logs().find("could not keep the token on disk"), std::string::npos) << logs();
  save_session(*client, std::nullopt);
  EXPECT_FALSE(read_session(*client));
  EXPECT_NE(logs().find("could not remove the saved session"), std::string::npos) << logs();
}

TEST_F(Session, ConcurrentSavesLeaveMemoryAndFileTogether) {
  auto client = make("http://127.0.0.1:1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        if ((i + t) % 3 == 0) {
          save_session(*client, std::nullopt);
        } else {
          save_session(*client, Stored{"tok" + std::to_string(t) + "-" + std::to_string(i), i, "x", "d"});
        }
      }
    });
  for (auto& th : threads) th.join();
  auto mem = read_session(*client);
  auto file = read_account();
  ASSERT_EQ(mem.has_value(), file.has_value());
  if (mem) {
    EXPECT_EQ(*file, stored_file_text(*mem));
  }
}

// The tenant is read from the token's claims while now is at or before expires_at. Past that, the
// session still reads as signed in but has no tenant.
TEST_F(Session, TenantComesFromTheTokenWhileUnexpired) {
  qel::test::TokenMinter minter;
  auto client = make("http://127.0.0.1:1");
  save_session(*client, Stored{minter.claims_token("from-token", 1), now, "from-file", "pc"});
  ASSERT_TRUE(session_tenant());
  EXPECT_EQ(session_tenant()->id, "from-token");  // expires_at == now still counts
  now += 1;
  EXPECT_FALSE(session_tenant());
  EXPECT_TRUE(read_session(*client)) << "an expired session still reads as signed in";

  // A token that cannot be read, or one naming the tenant "Bad", gives no tenant either.
  save_session(*client, Stored{"x.!!!.y", now + 10, "t", "d"});
  EXPECT_TRUE(read_session(*client));
  EXPECT_FALSE(session_tenant());
  save_session(*client, Stored{minter.claims_token("Bad", 1), now + 10, "t", "d"});
  EXPECT_FALSE(session_tenant());

  // The client made with true as its second argument reports mode fill and gives no tenant.
  // Removing the client turns the mode to local.
  auto fill = make("http://127.0.0.1:1", true);
  save_session(*fill, Stored{minter.claims_token("acme-1", 1), now + 10, "t", "d"});
  EXPECT_FALSE(session_tenant());
  EXPECT_EQ(upstream_mode(), "fill");
  testing::set_upstream_client(nullptr);
  EXPECT_EQ(upstream_mode(), "local");
  EXPECT_FALSE(session_tenant());
}

TEST_F(Session, InstallIsSetOnce) {
  testing::set_upstream_client(nullptr);
  // Both builds report success, but the second leaves the first client in place, with its trailing
  // slash dropped and its mode client.
  ASSERT_TRUE(build_upstream_client("http://first/", false, dir, ioc.get_executor()));
  ASSERT_TRUE(build_upstream_client("http://second", true, dir, ioc.get_executor()));
  EXPECT_EQ(upstream_client()->base, "http://first");
  EXPECT_EQ(upstream_mode(), "client");
}

}  // namespace
}  // namespace qel::upstream::test
