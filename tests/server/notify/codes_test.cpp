#include <gtest/gtest.h>

#include "server/notify/notifier.h"

namespace qel::notify {
namespace {

constexpr const char* kNone = "No code is waiting for this channel. Send one first.";

struct Codes : ::testing::Test {
  NewNotifier made = new_notifier();
  Notifier& n = *made.notifier;
  std::string confirm(const char* typed, std::int64_t now) {
    auto r = confirm_code(n, "ntfy", typed, now);
    return r ? std::string("ok") : r.error();
  }
};

TEST_F(Codes, NothingWaiting) {
  EXPECT_EQ(confirm("123456", 0), kNone);
  EXPECT_FALSE(code_awaiting(n, "ntfy", 0));
}

TEST_F(Codes, AcceptedAtExpiryRefusedOneMillisecondAfter) {
  const std::int64_t t = 1'000'000;
  store_pending_code(n, "ntfy", "042042", t);
  EXPECT_TRUE(code_awaiting(n, "ntfy", t + 600'000));
  EXPECT_FALSE(code_awaiting(n, "ntfy", t + 600'001));
  EXPECT_EQ(confirm("042042", t + 600'001), "That code has expired. Send another one.");
  EXPECT_EQ(confirm("042042", t + 600'001), kNone);

  store_pending_code(n, "ntfy", "042042", t);
  EXPECT_EQ(confirm(" 042042\r\n", t + 600'000), "ok");
  EXPECT_EQ(notify_settings_snapshot(n).verified.at("ntfy"), t + 600'000);
  EXPECT_FALSE(code_awaiting(n, "ntfy", t));
}

TEST_F(Codes, CountdownThenExhausted) {
  store_pending_code(n, "ntfy", "111111", 0);
  for (int left = 4; left >= 1; --left) {
    EXPECT_EQ(confirm("999999", 1), "That code does not match. You have " + std::to_string(left) + " tries left.");
  }
  EXPECT_EQ(confirm("999999", 1), "Too many wrong codes were entered. Send another one.");
  EXPECT_EQ(confirm("111111", 1), kNone);
}

TEST_F(Codes, ANewCodeRestartsTheTries) {
  store_pending_code(n, "ntfy", "111111", 0);
  for (int i = 0; i < 3; ++i) confirm("0", 1);
  store_pending_code(n, "ntfy", "222222", 2);
  EXPECT_EQ(confirm("111111", 3), "That code does not match. You have 4 tries left.");
  for (int i = 0; i < 3; ++i) confirm("0", 3);
  EXPECT_EQ(confirm("0", 3), "Too many wrong codes were entered. Send another one.");
  EXPECT_EQ(confirm("222222", 3), kNone);
}

TEST_F(Codes, ExpiryDoesNotOverflow) {
  store_pending_code(n, "ntfy", "1", INT64_MAX - 5);
  EXPECT_TRUE(code_awaiting(n, "ntfy", INT64_MAX));
}

}  // namespace
}  // namespace qel::notify
