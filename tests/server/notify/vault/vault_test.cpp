/*
 * Tests the credential vault. vault_save writes the map to notify-credentials in the data folder
 * with mode 0600. The map goes under a "dpapi" blob when the Protector works, or as a plain JSON
 * object with a warning when it does not. vault_load reads the file back with a flag saying
 * whether it was plain. Text in neither form reads as empty and logs nothing. A blob that cannot
 * be unprotected also reads as empty, but only after the file is copied aside and one error is
 * logged. Each test gets its own temporary folder and a protector keyed by a file under config.
 */
#include "server/notify/vault/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/footprint_log_sink.h"

namespace qel::notify {
namespace {
namespace fs = std::filesystem;

struct Vault : ::testing::Test {
  fs::path root = fs::path(::testing::TempDir()) /
                  ("vault-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path data = root / "data";
  fs::path key = root / "config" / "qel" / "vault.key";
  platform::Protector protector{key};
  TenantStore store = open_local_tenant(data);
  CredentialMap map{{"telegram.QEL_NOTIFY_TELEGRAM_TOKEN", "DISTINCT-SECRET-7f3a"},
                    {"email.QEL_NOTIFY_EMAIL_TO", "a@b.c"}};

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(data);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string document() {
    std::ifstream in(data / "notify-credentials", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(std::string_view bytes) { std::ofstream(data / "notify-credentials", std::ios::binary) << bytes; }
  // Keeps only the permission bits for comparing with 0600. A failed stat leaves st zeroed, so the
  // mode reads 0.
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(Vault, RoundTripKeepsNoPlaintextAndIsPrivate) {
  // A umask of 022 would normally give new files 0644. The saved document must still come out
  // 0600.
  const mode_t old = ::umask(022);
  auto saved = vault_save(store, map, protector);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error();
  // The result is false for protected storage, and true when the map was stored plain.
  EXPECT_FALSE(*saved);
  const std::string doc = document();
  EXPECT_TRUE(doc.starts_with("{\n  \"dpapi\": \"")) << doc;
  EXPECT_TRUE(doc.ends_with("\"\n}"));
  // The document is a single "dpapi" string on its own line inside braces, and the secret text
  // never appears.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 2);
  EXPECT_EQ(doc.find("DISTINCT-SECRET"), std::string::npos);
  EXPECT_EQ(mode(data / "notify-credentials"), 0600u);
  auto loaded = vault_load(store, protector, 1);
  EXPECT_EQ(loaded.map, map);
  EXPECT_FALSE(loaded.plain);
}

TEST_F(Vault, EmptyMapStillProtected) {
  // Even an empty map is written protected, and it loads as empty and not plain.
  ASSERT_TRUE(vault_save(store, {}, protector));
  EXPECT_TRUE(document().find("\"dpapi\"") != std::string::npos);
  auto loaded = vault_load(store, protector, 1);
  EXPECT_TRUE(loaded.map.empty());
  EXPECT_FALSE(loaded.plain);
}

TEST_F(Vault, FailingProtectionStoresPlainWithAWarning) {
  qel::testing::KeptLog log;
  platform::Protector broken(std::nullopt);
  const mode_t old = ::umask(022);
  // A left-over temporary file of a wider mode does not widen the document.
  std::ofstream(data / "notify-credentials.bin.tmp") << "old";
  ::chmod((data / "notify-credentials.bin.tmp").c_str(), 0666);
  auto saved = vault_save(store, {{"sms.B", "2"}, {"call.A", "1"}}, broken);
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  // Plain keys are written in sorted order ("call.A" before "sms.B") whatever order they were
  // given in.
  EXPECT_EQ(document(), "{\n  \"plain\": {\n    \"call.A\": \"1\",\n    \"sms.B\": \"2\"\n  }\n}");
  EXPECT_EQ(mode(data / "notify-credentials"), 0600u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARN notification credentials could not be encrypted with DPAPI (no folder"))
      << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with("); storing them as plain text — the panel says so"));
  auto loaded = vault_load(store, broken, 1);
  EXPECT_TRUE(loaded.plain);
  EXPECT_EQ(loaded.map.size(), 2u);
  // An empty map stored plain writes an empty object.
  ASSERT_TRUE(vault_save(store, {}, broken));
  EXPECT_EQ(document(), "{\n  \"plain\": {}\n}");
}

TEST_F(Vault, DocumentsInNeitherFormReadEmptyWithoutAnEvent) {
  qel::testing::KeptLog log;
  // The bad texts are a bare string, both keys together, an unknown key, a non-string value,
  // trailing content, truncated text and a non-string blob.
  for (const char* text : {R"("x")", R"({"plain":{},"dpapi":"x"})", R"({"other":{}})", R"({"plain":{"a":1}})",
                           R"({"plain":{}} {})", "{", R"({"dpapi":5})"}) {
    put(text);
    auto loaded = vault_load(store, protector, 1);
    EXPECT_TRUE(loaded.map.empty()) << text;
    EXPECT_FALSE(loaded.plain) << text;
  }
  fs::remove(data / "notify-credentials");
  EXPECT_FALSE(vault_load(store, protector, 1).plain);
  // A plain object with spacing is still recognised as plain.
  put(R"({"plain": {}})");
  EXPECT_TRUE(vault_load(store, protector, 1).plain);
  EXPECT_TRUE(log.lines().empty());
}

// A blob that cannot be unprotected now (tampered, another purpose, the key gone or refused)
// reads as empty, and the document is kept aside first so the next save loses nothing.
TEST_F(Vault, UnreadableBlobIsKeptAside) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"tampered",
       [](Vault& v) {
         std::string d = v.document();
         // The +20 lands 10 characters into the blob, past the 10-character marker. Swapping that
         // character between A and B spoils it.
         const auto at = d.find("\"dpapi\": \"") + 20;
         d[at] = d[at] == 'A' ? 'B' : 'A';
         v.put(d);
       },
       "DPAPI Unprotect failed"},
      {"missing key", [](Vault& v) { fs::remove(v.key); }, "does not exist"},
      {"key open to others", [](Vault& v) { ::chmod(v.key.c_str(), 0644); }, "is open to group or others"},
  };
  // now rises for each case, so each kept-aside copy gets its own name.
  std::int64_t now = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++now;
    // Removing config and saving again starts each case from a key file and a blob that both read
    // back.
    fs::remove_all(root / "config");
    ASSERT_TRUE(vault_save(store, map, protector));
    c.spoil(*this);
    const std::string before = document();
    qel::testing::KeptLog log;
    auto loaded = vault_load(store, protector, now);
    EXPECT_TRUE(loaded.map.empty());
    EXPECT_FALSE(loaded.plain);
    const std::string kept = "notify-credentials.unreadable-" + std::to_string(now);
    std::ifstream in(data / kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    EXPECT_EQ(mode(data / kept), 0600u);
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].level, "ERROR");
    const std::string text = log.events()[0].text;
    EXPECT_TRUE(text.starts_with("stored notification credentials could not be decrypted (")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("they will read as unset until they are entered again kept=" + kept)) << text;
  }
  // Another purpose string cannot read it either.
  fs::remove_all(root / "config");
  ASSERT_TRUE(vault_save(store, map, protector));
  // The same key with a different purpose string cannot unprotect the blob either. The file is
  // kept aside under the time passed in.
  platform::Protector other(key, "qel-server-notify-secrets-v9");
  EXPECT_TRUE(vault_load(store, other, 5).map.empty());
  EXPECT_TRUE(fs::exists(data / "notify-credentials.unreadable-5"));
}

TEST_F(Vault, AWriteFailureIsTheStoreText) {
  fs::remove_all(data);
  // A regular file where the data folder should be makes the write fail. The error comes back with
  // the store's "state storage: " prefix.
  std::ofstream(data) << "a file where the folder should be";
  auto saved = vault_save(store, map, protector);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("state storage: ")) << saved.error();
}

}  // namespace
}  // namespace qel::notify
