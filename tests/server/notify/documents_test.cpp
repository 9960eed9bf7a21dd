#include "server/notify/documents.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/footprint_log_sink.h"

namespace qel::notify {
namespace {
namespace fs = std::filesystem;

struct Documents : ::testing::Test {
  fs::path data = fs::path(::testing::TempDir()) /
                  ("notify-docs-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TenantStore store = open_local_tenant(data);
  void SetUp() override {
    fs::remove_all(data);
    fs::create_directories(data);
  }
  void TearDown() override { fs::remove_all(data); }
  std::string file(const char* name) {
    std::ifstream in(data / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(const char* name, std::string_view bytes) { std::ofstream(data / name, std::ios::binary) << bytes; }
};

TEST_F(Documents, RoutesGolden) {
  Settings s;
  s.enabled = true;
  s.routes["level-hit"] = {"sound", "desktop"};
  s.routes["auto-risk"] = {};
  s.ntfy_priority = 4;
  s.verified = {{"telegram", 1765500000000}, {"discord", -3}};
  ASSERT_TRUE(notify_settings_save(store, s));
  EXPECT_EQ(file("notify-routes"),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"routes\": {\n"
            "    \"auto-risk\": [],\n"
            "    \"level-hit\": [\n"
            "      \"desktop\",\n"
            "      \"sound\"\n"
            "    ]\n"
            "  },\n"
            "  \"ntfy_priority\": 4,\n"
            "  \"verified\": {\n"
            "    \"discord\": -3,\n"
            "    \"telegram\": 1765500000000\n"
            "  }\n"
            "}");
  EXPECT_EQ(notify_settings_load(store), s);
  ASSERT_TRUE(notify_settings_save(store, Settings{}));
  EXPECT_EQ(file("notify-routes"),
            "{\n  \"enabled\": false,\n  \"routes\": {},\n  \"ntfy_priority\": 5,\n  \"verified\": {}\n}");
}

TEST_F(Documents, UnreadableRoutesGiveTheDefaultsAndStayUntouched) {
  for (const char* text : {R"({"enabled":true,"routes":{},"ntfy_priority":300})", R"({"routes":{},"ntfy_priority":1})",
                           R"({"enabled":true,"routes":{},"ntfy_priority":1} {})", "[]", "garbage"}) {
    put("notify-routes", text);
    EXPECT_EQ(notify_settings_load(store), Settings{}) << text;
    EXPECT_EQ(file("notify-routes"), text);
  }
  put("notify-routes", R"({"enabled":true,"routes":{"auto-risk":["sms","pager"]},"ntfy_priority":1})");
  Settings s = notify_settings_load(store);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.routes.at("auto-risk"), ChannelSet{"sms"});
  EXPECT_TRUE(s.verified.empty());
}

TEST_F(Documents, SaveFailureNamesTheStorage) {
  fs::remove_all(data);
  std::ofstream(data) << "x";
  auto saved = notify_settings_save(store, Settings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("state storage: ")) << saved.error();
}

TEST_F(Documents, NightModeReadAndGolden) {
  struct Case {
    const char* text;
    bool night;
  };
  const Case cases[] = {{R"({"night":true})", true},      {R"({"night":true,"x":1})", true},
                        {R"({"night":"true"})", false},   {R"([true])", false},
                        {"not json", false},              {R"({"night":false,"night":true})", true}};
  for (const auto& c : cases) {
    put("night-mode.json", c.text);
    EXPECT_EQ(open_night_mode(data)->night.load(), c.night) << c.text;
  }
  fs::remove(data / "night-mode.json");
  auto mode = open_night_mode(data);
  EXPECT_FALSE(mode->night.load());
  remember_night_mode(*mode, true);
  EXPECT_EQ(file("night-mode.json"), R"({"night":true})");
  remember_night_mode(*mode, false);
  EXPECT_EQ(file("night-mode.json"), R"({"night":false})");
  EXPECT_EQ(level_sounds(true), (std::pair<std::string_view, std::string_view>{"NightSound_Up", "NightSound_Down"}));
}

TEST_F(Documents, NightModeWriteFailureSwitchesInMemoryAndWarns) {
  auto mode = open_night_mode(data / "missing" / "deeper");
  fs::create_directories(data / "missing");
  std::ofstream(data / "missing" / "deeper") << "a file";
  qel::testing::KeptLog log;
  remember_night_mode(*mode, true);
  EXPECT_TRUE(mode->night.load());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARN night mode not remembered: state storage: ")) << log.lines()[0];
}

TEST(SpentAlerts, ByteOrderAndBrokenLock) {
  SpentAlertSet set;
  set.lock()->insert({"b", "B", "a"});
  EXPECT_EQ(spent_alert_ids(set), (std::vector<std::string>{"B", "a", "b"}));
  set.mark_broken();
  EXPECT_TRUE(spent_alert_ids(set).empty());
}

}  // namespace
}  // namespace qel::notify
