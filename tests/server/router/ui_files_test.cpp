/*
 * Tests the static UI file service from ui_file_service against a throwaway directory tree.
 * Existing files are served by path with their content type. Any other path falls back to the
 * index page with status 200, including paths that climb out of the folder, pass through a
 * symlink, or decode to bad bytes. Other methods get 405 with an Allow header, and a missing index
 * gives 404.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/router/run_async.h"
#include "server/router/ui_files.h"

namespace qel::router {
namespace {

namespace fs = std::filesystem;
using testing_support::call;

// Parent folders are created first so nested files such as sub/index.html need one call; binary
// mode writes the text byte for byte.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class UiFiles : public ::testing::Test {
 protected:
  // The root is named by process id and test name so concurrent runs keep separate trees, and
  // remove_all clears leftovers from an aborted run. secret.txt sits beside ui, outside it, and
  // link.txt and up are symlinks that reach it, which the escape cases rely on.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qel-ui-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ui_ = root_ / "ui";
    write(ui_ / "index.html", "<html>index</html>");
    write(ui_ / "app.js", "console.log(1)");
    write(ui_ / "sub" / "index.html", "<html>sub</html>");
    write(ui_ / "a b.css", "body{}");
    write(root_ / "secret.txt", "secret");
    fs::create_symlink(root_ / "secret.txt", ui_ / "link.txt");
    fs::create_directory_symlink(root_, ui_ / "up");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, ui_;
};

TEST_F(UiFiles, FilesByPathAndTheIndexForAnythingElse) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"GET", "/", 200, "<html>index</html>", "text/html"},
      {"GET", "/app.js?v=3", 200, "console.log(1)", "text/javascript"},
      {"HEAD", "/app.js", 200, "console.log(1)", "text/javascript"},
      {"GET", "/a%20b.css", 200, "body{}", "text/css"},
      {"GET", "/sub/", 200, "<html>sub</html>", "text/html"},
      {"GET", "/sub", 200, "<html>sub</html>", "text/html"},
      {"GET", "/some/page", 200, "<html>index</html>", "text/html"},
      {"GET", "/api", 200, "<html>index</html>", "text/html"},
      // Nothing outside the directory is ever served.
      {"GET", "/../secret.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/%2e%2e/secret.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/sub/%2E%2E/%2e%2e/secret.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/%2e%2e%2fsecret.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/link.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/up/secret.txt", 200, "<html>index</html>", "text/html"},
      {"GET", "/x%00y", 200, "<html>index</html>", "text/html"},
      {"GET", "/%FF", 200, "<html>index</html>", "text/html"},
  };
  // The index path is passed separately from the root; the second test points it at a missing file
  // to provoke 404.
  const auto h = ui_file_service(ui_, ui_ / "index.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const http::Response r = call(h, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // value_or("") turns an absent content-type into an empty string, so a missing header fails
    // the comparison instead of throwing.
    EXPECT_EQ(r.headers.get("content-type").value_or(""), c.type);
  }
}

TEST_F(UiFiles, OtherMethodsAre405AndAMissingIndexIs404) {
  const auto h = ui_file_service(ui_, ui_ / "index.html");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const http::Response r = call(h, method, "/some/page");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get("allow").value_or(""), "GET,HEAD");
    EXPECT_EQ(r.body, "");
  }
  // h was built before the index is removed, so the 404 shows the index is looked up when a
  // request arrives, not when the service is made.
  fs::remove(ui_ / "index.html");
  const http::Response missing = call(h, "GET", "/some/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  // A root that does not exist at all still builds a service, and it answers 404.
  const auto nowhere = ui_file_service(root_ / "absent", root_ / "absent" / "index.html");
  EXPECT_EQ(call(nowhere, "GET", "/").status, 404);
}

}  // namespace
}  // namespace qel::router
