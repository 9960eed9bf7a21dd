/*
 * Tests Protector, which encrypts and decrypts base64 text with a key file made on the first
 * Protect: 32 bytes, mode 0600, in a 0700 folder. run() takes the operation by name, and each blob
 * it returns is base64 with a fresh nonce. Protect and Unprotect both refuse a key or folder that
 * is a symbolic link, open to group or others, the wrong size or owned by another user. Also
 * covered: the lenient base64 decoder, the text check on decrypted bytes, and the key path drawn
 * from the environment.
 */
#include "platform/protector/protector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"

namespace qel::platform {
namespace {
namespace fs = std::filesystem;

struct ProtectorTest : ::testing::Test {
  // The root folder is unique to the process and the test. The key path is set before SetUp, but
  // nothing is created until Protect.
  fs::path root = fs::path(::testing::TempDir()) /
                  ("protector-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path key = root / "config" / "qel" / "vault.key";
  Protector protector{key};

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // lstat judges a symbolic link itself, not its target. 07777 keeps the permission bits together
  // with setuid, setgid and sticky.
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ProtectorTest, RoundTripMakesA0600KeyInA0700Folder) {
  const std::string secret = R"({"telegram.QEL_NOTIFY_TELEGRAM_TOKEN":"123:abc"})";
  auto blob = protector.run("Protect", encode_base64(secret));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("123:abc"), std::string::npos);
  auto raw = decode_base64(*blob);
  ASSERT_TRUE(raw);
  // The decoded blob is 28 bytes longer than the secret, and the secret's text never appears in
  // it.
  EXPECT_EQ(raw->size(), 12 + secret.size() + 16);
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  auto back = protector.run("Unprotect", *blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, secret);
  // A fresh nonce each time, the same key.
  auto again = protector.protect(encode_base64(secret));
  // Protecting the same secret twice gives different blobs, yet both open with the one key.
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(*protector.unprotect(*again), secret);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProtectorTest, UnprotectFailures) {
  auto blob = *protector.protect(encode_base64("{}"));
  std::string raw = *decode_base64(blob);
  // For "{}" the decoded blob is 12 + 2 + 16 = 30 bytes, so index 14 lies in the last 16. Flipping
  // one bit there must make unprotect fail.
  raw[14] ^= 1;
  EXPECT_EQ(protector.unprotect(encode_base64(raw)).error(), "DPAPI Unprotect failed");
  // A Protector built with a different second argument cannot open a blob made with the default
  // one, even with the same key.
  Protector other(key, "qel-server-notify-secrets-v2");
  EXPECT_EQ(other.unprotect(blob).error(), "DPAPI Unprotect failed");
  EXPECT_EQ(protector.unprotect("not-base64!").error(), "DPAPI returned something that is not base64");
  // An unknown operation name fails with that name in the message.
  EXPECT_EQ(protector.run("Encrypt", blob).error(), "DPAPI Encrypt failed");
  fs::remove(key);
  // Unprotect without a key reports the key's path and does not create one.
  EXPECT_EQ(protector.unprotect(blob).error(), "the vault key " + key.string() + " does not exist");
  EXPECT_FALSE(fs::exists(key));  // only Protect makes a key
  // With no key path at all, protect fails.
  Protector nowhere(std::nullopt);
  EXPECT_FALSE(nowhere.protect(encode_base64("{}")));
}

TEST_F(ProtectorTest, NonTextIsRefused) {
  // "\xff\xfe" is not UTF-8: protect accepts the bytes, but unprotect refuses to return them as
  // text.
  auto blob = *protector.protect(encode_base64("\xff\xfe"));
  EXPECT_EQ(protector.unprotect(blob).error(), "decrypted blob is not text");
}

// Each key or folder that is not the user's own private one is refused with its path and reason.
TEST_F(ProtectorTest, UntrustedKeysAndFoldersAreRefused) {
  // spoil damages the freshly made key or its folder; folder chooses which path and wording lead
  // the expected message.
  struct Case {
    const char* name;
    std::function<void(const fs::path& key)> spoil;
    std::string reason;
    bool folder = false;
  };
  const Case cases[] = {
      {"key 0640", [](const fs::path& k) { ::chmod(k.c_str(), 0640); }, "it is open to group or others (mode 0640)"},
      {"key 0604", [](const fs::path& k) { ::chmod(k.c_str(), 0604); }, "it is open to group or others (mode 0604)"},
      {"folder 0755", [](const fs::path& k) { ::chmod(k.parent_path().c_str(), 0755); },
       "it is open to group or others (mode 0755)", true},
      {"key 31 bytes", [](const fs::path& k) { fs::resize_file(k, 31); }, "it is not 32 bytes long (31)"},
      {"key a symbolic link",
       [](const fs::path& k) {
         fs::rename(k, k.parent_path() / "real.key");
         fs::create_symlink(k.parent_path() / "real.key", k);
       },
       "it is a symbolic link"},
      {"folder a symbolic link",
       [](const fs::path& k) {
         fs::rename(k.parent_path(), k.parent_path().parent_path() / "real");
         fs::create_directory_symlink(k.parent_path().parent_path() / "real", k.parent_path());
       },
       "it is a symbolic link", true},
      {"key of another user", [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), 4321, 4321), 0); },
       "it belongs to another user (uid 4321)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing config lets each case start from a fresh key made by protect.
    fs::remove_all(root / "config");
    auto blob = protector.protect(encode_base64("{}"));
    ASSERT_TRUE(blob);
    c.spoil(key);
    const std::string want = c.folder ? "the vault key folder " + key.parent_path().string() + " is refused: " + c.reason
                                      : "the vault key " + key.string() + " is refused: " + c.reason;
    // Both directions refuse with the same message, so protect does not replace a bad key.
    EXPECT_EQ(protector.unprotect(*blob).error(), want);
    EXPECT_EQ(protector.protect(encode_base64("{}")).error(), want);
  }
}

TEST(VaultBase64, LenientDecoder) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Whitespace and '=' are skipped anywhere, and padding may be missing ("QQ" gives "A"). A single
  // leftover character is dropped ("Q" gives ""). '-', '_' and '.' make the input invalid.
  const Case cases[] = {
      {"aGVsbG8=", "hello"},      {"aGVs\nbG8", "hello"},   {" a G V s b G 8 = = = ", "hello"},
      {"aGVsbG8\r\n\t\f", "hello"}, {"=a=GVsbG8", "hello"},  {"", ""},
      {"QQ", "A"},                 {"Q", ""},                {"a-b", std::nullopt},
      {"a_b", std::nullopt},       {"aGVsbG8.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_base64_decode(c.in), c.out) << c.in;
  // "é" is valid two-byte UTF-8; its first byte alone is not.
  EXPECT_EQ(blob_to_text("é").value(), "é");
  EXPECT_EQ(blob_to_text("\xc3").error(), "decrypted blob is not text");
}

TEST(VaultKeyPath, FromTheEnvironment) {
  // XDG_CONFIG_HOME is used only when absolute. A relative value, or none, falls back to
  // HOME/.config, and without HOME there is no path.
  EXPECT_EQ(default_vault_key_path({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}), fs::path("/x/qel/vault.key"));
  EXPECT_EQ(default_vault_key_path({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}),
            fs::path("/h/.config/qel/vault.key"));
  EXPECT_EQ(default_vault_key_path({{"HOME", "/h"}}), fs::path("/h/.config/qel/vault.key"));
  EXPECT_EQ(default_vault_key_path({}), std::nullopt);
}

}  // namespace
}  // namespace qel::platform
