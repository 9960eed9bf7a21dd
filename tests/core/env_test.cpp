/*
 * Tests for load_env_map, which merges a .env file in a directory with environment variables, and
 * for data_dir. Each fixture test gets a fresh temporary directory, writes .env through write, and
 * removes the directory afterwards. The tests require that LF and CRLF files read the same and
 * that an unreadable or non-UTF-8 file is ignored whole. An environment variable replaces a file
 * value only when it is non-empty after trimming.
 */
#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace qel {
namespace {

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep concurrent runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("qel-env-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) {
    // Binary mode writes the text byte for byte, so CRLF endings and invalid bytes reach the file
    // unchanged.
    std::ofstream(dir_ / ".env", std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(EnvFile, LineRules) {
  write(
      "KEY=value\n"
      "# comment=ignored\n"
      "\n"
      "no equals sign\n"
      "EMPTY=\n"
      "QUOTED=\"a b\"\n"
      "export NAME=x\n"
      "  SPACED  =  spaced value  \n"
      "APOS='single'\n"
      "MIXED='bare\"\n"
      "DOUBLED=\"\"twice\"\"\n"
      "NESTED=\"'inner'\"\n"
      "APOS_OUTSIDE='\"kept\"'\n"
      "OPEN_ONLY=\"open\n"
      "INNER=say \"hi\" now\n"
      "ONLY_QUOTES=\"\"\n"
      "PADDED_IN_QUOTES=\"  padded  \"\n"
      "=empty key\n"
      "EQ=a=b\n"
      "DUP=first\n"
      "DUP=second\n"
      "   # indented comment\n"
      "LAST=no line feed");
  // An explicit map stands in for the process environment, so only the file matters here.
  EnvMap m = load_env_map(dir_, {});
  // Lines without '=' and comment lines vanish, and so do EMPTY and ONLY_QUOTES, whose values end
  // up empty. The key is whatever precedes the first '=', trimmed, so "export NAME" and "" are
  // keys, and the later DUP wins.
  const EnvMap expected = {
      {"KEY", "value"},
      {"QUOTED", "a b"},
      {"export NAME", "x"},
      {"SPACED", "spaced value"},
      {"APOS", "single"},
      {"MIXED", "bare"},
      {"DOUBLED", "twice"},
      {"NESTED", "inner"},
      {"APOS_OUTSIDE", "\"kept\""},  // double quotes go first, so these stay
      {"OPEN_ONLY", "open"},
      {"INNER", "say \"hi\" now"},
      {"PADDED_IN_QUOTES", "padded"},
      {"", "empty key"},
      {"EQ", "a=b"},
      {"DUP", "second"},
      {"LAST", "no line feed"},
  };
  EXPECT_EQ(m, expected);
}

TEST_F(EnvFile, WindowsLineEndsReadTheSame) {
  const std::string lines[] = {"A=1", "B=\"two words\"", "# c", "D='4'"};
  std::string lf, crlf;
  for (const auto& l : lines) {
    lf += l + "\n";
    crlf += l + "\r\n";
  }
  write(lf);
  EnvMap from_lf = load_env_map(dir_, {});
  write(crlf);
  EnvMap from_crlf = load_env_map(dir_, {});
  EXPECT_EQ(from_lf, from_crlf);
  EXPECT_EQ(from_crlf.at("B"), "two words");
}

TEST_F(EnvFile, EnvironmentWinsOnlyWithANonEmptyValue) {
  write("KEY=file\nSPACES=file\nEMPTYENV=file\n");
  // An empty or all-space environment value leaves the file value in place, and NEW shows that
  // variables missing from the file are added.
  EnvMap m = load_env_map(dir_, {{"KEY", "env"}, {"SPACES", "   "}, {"EMPTYENV", ""}, {"NEW", "  padded  "}});
  EXPECT_EQ(m.at("KEY"), "env");
  EXPECT_EQ(m.at("SPACES"), "file");
  EXPECT_EQ(m.at("EMPTYENV"), "file");
  EXPECT_EQ(m.at("NEW"), "padded");  // environment values are trimmed, not unquoted
  EnvMap q = load_env_map(dir_, {{"Q", "\"kept\""}});
  EXPECT_EQ(q.at("Q"), "\"kept\"");
}

TEST_F(EnvFile, UnusableFileMeansEnvironmentAlone) {
  EXPECT_EQ(load_env_map(dir_, {{"A", "1"}}), (EnvMap{{"A", "1"}}));  // missing
  write("A=file\nB=\xff\xfe\n");                                        // not UTF-8: whole file skipped
  EXPECT_EQ(load_env_map(dir_, {{"A", "1"}}), (EnvMap{{"A", "1"}}));
  std::filesystem::remove(dir_ / ".env");
  // A directory named .env cannot be read as a file, so only the empty environment remains.
  std::filesystem::create_directory(dir_ / ".env");                      // a directory, not a file
  EXPECT_EQ(load_env_map(dir_, {}), EnvMap{});
  EXPECT_EQ(load_env_map(dir_ / "missing-dir", {{"Z", "z"}}), (EnvMap{{"Z", "z"}}));
}

TEST_F(EnvFile, ProcessEnvironmentIsRead) {
  write("QEL_TEST_ENV_A=file\n");
  // The last argument 1 makes setenv overwrite any existing value.
  ASSERT_EQ(::setenv("QEL_TEST_ENV_A", "process", 1), 0);
  ASSERT_EQ(::setenv("QEL_TEST_ENV_BAD", "\xff", 1), 0);
  EnvMap m = load_env_map(dir_);
  EXPECT_EQ(m.at("QEL_TEST_ENV_A"), "process");
  EXPECT_EQ(m.count("QEL_TEST_ENV_BAD"), 0u);  // not UTF-8: skipped, the rest still read
  ::unsetenv("QEL_TEST_ENV_A");
  ::unsetenv("QEL_TEST_ENV_BAD");
}

// data_dir returns QEL_DATA_DIR as given, spaces included, and falls back to "data" when it is
// unset or empty. The old value is restored at the end so that later tests see the process
// environment unchanged.
TEST(DataDir, FromEnvironmentUnchanged) {
  const char* saved = std::getenv("QEL_DATA_DIR");
  std::string saved_value = saved ? saved : "";
  ::unsetenv("QEL_DATA_DIR");
  EXPECT_EQ(data_dir(), std::filesystem::path("data"));
  ::setenv("QEL_DATA_DIR", "", 1);
  EXPECT_EQ(data_dir(), std::filesystem::path("data"));
  ::setenv("QEL_DATA_DIR", "  /srv/qel data  ", 1);
  EXPECT_EQ(data_dir(), std::filesystem::path("  /srv/qel data  "));
  if (saved) {
    ::setenv("QEL_DATA_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("QEL_DATA_DIR");
  }
}

}  // namespace
}  // namespace qel
