/*
 * Checks the JSON replies of the own server module: the error envelope, the health answer, the 404
 * for unknown API routes, and get_config, which reads a named TOML file from a config directory
 * and answers with it as JSON. Bodies are compared as exact strings, so key order and escaping are
 * tested too. The GetConfig fixture makes a fresh temporary directory for each test, named by
 * process id and test name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/own/answers.h"

namespace qel::own {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(ErrorReply, JsonWithOneKeyAndTheMessageUnchanged) {
  // The quote and the newline come back JSON-escaped once, and nothing else in the message
  // changes.
  const http::Response r = error_reply(409, "Say \"no\"\nthen stop.");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body, R"({"error":"Say \"no\"\nthen stop."})");
}

TEST(Health, ExactCompactAnswer) {
  const http::Response r = health();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"service":"qel-server"})");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
}

TEST(ApiFallback, NamesTheRawPathWithoutTheQuery) {
  // Each target maps to the text the message should show: the query is cut at '?', even an empty
  // one, percent escapes stay encoded, a trailing slash stays, and quotes are JSON-escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/nothing-here?x=1", "/api/nothing-here"},
      {"/api/health/", "/api/health/"},
      {"/api/a%20b?", "/api/a%20b"},
      {"/api/\"q\"", "/api/\\\"q\\\""},
  };
  for (const auto& [target, shown] : cases) {
    SCOPED_TRACE(target);
    const http::Response r = api_fallback(http::Request("POST", target));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, std::string(R"({"error":"This server has no route for )") + shown +
                          R"(. It may be older than the feature that calls it."})");
  }
}

class GetConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-own-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    // Sections and keys are written out of alphabetical order, so the reply must keep file order;
    // nan and a datetime check how values that JSON lacks are rendered.
    write("weights.toml",
          "[zeta]\nb = 1\na = \"x\"\n\n[chart]\nserver_refresh_ms = 100\n\n"
          "[odd]\nn = nan\nwhen = 2024-05-01T10:00:00Z\n");
    write("probabilities.toml", "");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "config" / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(GetConfig, TheFileInOrderWithNameAndPath) {
  const http::Response r = get_config(dir_ / "config", "weights");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"weights","path":")" + (dir_ / "config" / "weights.toml").string() +
                        R"(","config":{"zeta":{"b":1,"a":"x"},"chart":{"server_refresh_ms":100},)"
                        R"("odd":{"n":null,"when":"2024-05-01T10:00:00Z"}}})");
  const http::Response empty = get_config(dir_ / "config", "probabilities");
  EXPECT_EQ(empty.body, R"({"name":"probabilities","path":")" +
                            (dir_ / "config" / "probabilities.toml").string() + R"(","config":{}})");
}

TEST_F(GetConfig, RelativeConfigDirIsRenderedAsGiven) {
  const fs::path old = fs::current_path();
  // The working directory is restored before any assertion, so a failing check cannot leave later
  // tests running inside dir_.
  fs::current_path(dir_);
  const http::Response r = get_config("config", "weights");
  fs::current_path(old);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, StartsWith(R"({"name":"weights","path":"config/weights.toml","config":{"zeta")"));
}

TEST_F(GetConfig, UnknownNamesAndUnreadableFiles) {
  // Lookup is by exact name: another case, the file name with its extension, an empty name and a
  // relative escape all get the same 404 sentence.
  for (const char* name : {"Weights", "weights.toml", "", "../weights"}) {
    SCOPED_TRACE(name);
    const http::Response r = get_config(dir_ / "config", name);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, std::string(R"({"error":"There are no settings named )") + name + R"(."})");
  }
  // An unclosed table header: a known name whose file does not parse answers 500, not 404.
  write("weights.toml", "[chart\n");
  const http::Response bad = get_config(dir_ / "config", "weights");
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.body, StartsWith(R"({"error":"invalid TOML: )"));

  fs::remove(dir_ / "config" / "probabilities.toml");
  const http::Response gone = get_config(dir_ / "config", "probabilities");
  EXPECT_EQ(gone.status, 500);
  EXPECT_THAT(gone.body, MatchesRegex(R"(\{"error":".*[Nn]o such file.*"\})"));
}

}  // namespace
}  // namespace qel::own
