#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.hpp"
#include "web/static_files.hpp"

namespace agent::web {
namespace {

// A "dist" directory next to files that must never be served, with links in and out of it.
class StaticFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    base_.Write("secret.txt", "outside");
    base_.Write("dist/index.html", "<html>");
    base_.Write("dist/assets/app.js", "js");
    base_.Write("dist/assets/Logo.PNG", "png");
    base_.Write("dist/sub/index.html", "sub");
    base_.Write("dist/data.bin", "bin");
    base_.Write("dist/trap/.keep", "");
    ASSERT_EQ(::mkdir(base_.Join("dist/emptydir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(base_.Join("secret.txt").c_str(), base_.Join("dist/leak.txt").c_str()), 0);
    ASSERT_EQ(::symlink(base_.path().c_str(), base_.Join("dist/leakdir").c_str()), 0);
    ASSERT_EQ(::symlink("../secret.txt", base_.Join("dist/trap/index.html").c_str()), 0);
    ASSERT_EQ(::symlink("assets/app.js", base_.Join("dist/inside.css").c_str()), 0);
    ASSERT_EQ(::mkfifo(base_.Join("dist/pipe.txt").c_str(), 0644), 0);
  }

  // The served file relative to the root, or "" when Serve passed the request on.
  std::string served(const std::string& method, const std::string& path, std::string* type) {
    Request req;
    req.method = method;
    req.path = path;
    Response res;
    bool ok = files_.Serve(req, res);
    EXPECT_EQ(ok, !res.filePath.empty()) << path;
    if (!ok) return "";
    if (type) *type = res.headers.empty() ? "" : res.headers[0].second;
    EXPECT_EQ(res.filePath.rfind(files_.Root() + "/", 0), 0u) << res.filePath;
    return res.filePath.substr(files_.Root().size() + 1);
  }

  test::TempDir base_;
  StaticFiles files_{base_.Join("dist")};
};

TEST_F(StaticFilesTest, ServesFilesAndDirectoryIndexes) {
  struct Case {
    std::string path, file, type;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/Logo.PNG", "assets/Logo.PNG", "image/png"},
      {"/data.bin", "data.bin", "application/octet-stream"},
      {"/sub", "sub/index.html", "text/html; charset=utf-8"},
      {"/sub/", "sub/index.html", "text/html; charset=utf-8"},
      {"//assets//./app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      // ".." stops at the root, as in any rooted path
      {"/..", "index.html", "text/html; charset=utf-8"},
      {"/../../assets/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      // a link inside the root is fine; the type follows the requested name
      {"/inside.css", "assets/app.js", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      std::string type;
      EXPECT_EQ(served(method, c.path, &type), c.file) << method << " " << c.path;
      EXPECT_EQ(type, c.type) << method << " " << c.path;
    }
  }
}

TEST_F(StaticFilesTest, NeverLeavesTheRootNorServesWhatIsNotAFile) {
  const std::vector<std::string> refused = {
      // ".." in every spelling, as the engine hands them over after decoding
      "/../secret.txt", "/a/../../secret.txt", "/assets/../../secret.txt", "../secret.txt",
      "/assets/..%2f..%2fsecret.txt", "/%2e%2e/secret.txt", "/./../dist/index.html",
      // symbolic links that point outside, directly or through a directory or an index
      "/leak.txt", "/leakdir/secret.txt", "/trap", "/trap/",
      // no listing, no special files, nothing missing
      "/emptydir", "/emptydir/", "/assets", "/pipe.txt", "/missing.js", "/index.html/x",
      std::string("/index.html\0.js", 15)};
  for (const auto& path : refused)
    EXPECT_EQ(served("GET", path, nullptr), "") << path;
}

TEST_F(StaticFilesTest, OnlyGetAndHead) {
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
    EXPECT_EQ(served(method, "/index.html", nullptr), "") << method;
}

TEST_F(StaticFilesTest, ServeCachedAnswersFromMemoryWhatServeHasFound) {
  struct Case {
    std::string method, path, body, type; // body "": never answered from memory
  };
  const std::vector<Case> cases = {
      {"GET", "/", "<html>", "text/html; charset=utf-8"},
      {"HEAD", "/sub", "sub", "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", "js", "text/javascript; charset=utf-8"},
      {"GET", "/inside.css", "js", "text/css; charset=utf-8"},
      {"POST", "/index.html", "", ""},
      {"GET", "/leak.txt", "", ""},
      {"GET", "/trap/", "", ""},
      {"GET", "/%2e%2e/secret.txt", "", ""},
      {"GET", "/pipe.txt", "", ""},
      {"GET", "/missing.js", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    EXPECT_FALSE(files_.ServeCached(req, res)); // nothing found yet
    Response full;
    files_.Serve(req, full);
    bool hit = files_.ServeCached(req, res);
    ASSERT_EQ(hit, !c.body.empty());
    if (!hit) continue;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_TRUE(res.filePath.empty());
    EXPECT_EQ(res.headers, (decltype(res.headers){{"Content-Type", c.type}}));
  }
}

TEST_F(StaticFilesTest, ServeCachedSeesChangesToTheDirectory) {
  Request req;
  req.method = "GET";
  req.path = "/assets/app.js";
  Response first;
  ASSERT_TRUE(files_.Serve(req, first));
  // The current answer from memory: the body, or "" when passed on.
  auto cached = [&] {
    Response res;
    return files_.ServeCached(req, res) ? res.body : std::string();
  };
  ASSERT_EQ(cached(), "js");

  base_.Write("dist/assets/app.js", "changed");
  EXPECT_TRUE(test::WaitUntil([&] { return cached() != "js"; }));
  EXPECT_EQ(cached(), ""); // passed on until Serve has found it again
  ASSERT_TRUE(files_.Serve(req, first));
  EXPECT_EQ(cached(), "changed");

  // Swapped for a link to a file outside the root: never answered again.
  ASSERT_EQ(::unlink(base_.Join("dist/assets/app.js").c_str()), 0);
  ASSERT_EQ(::symlink(base_.Join("secret.txt").c_str(), base_.Join("dist/assets/app.js").c_str()),
            0);
  EXPECT_TRUE(test::WaitUntil([&] { return cached().empty(); }));
  EXPECT_FALSE(files_.Serve(req, first));
  EXPECT_EQ(cached(), "");
}

TEST(StaticFilesRootTest, RootIsResolvedAndMayAppearLater) {
  test::TempDir base;
  ASSERT_EQ(::symlink(base.Join("real").c_str(), base.Join("link").c_str()), 0);
  StaticFiles files(base.Join("link/./"));
  Request req;
  req.method = "GET";
  req.path = "/";
  Response res;
  EXPECT_FALSE(files.Serve(req, res)); // no directory yet

  base.Write("real/index.html", "<html>");
  ASSERT_TRUE(files.Serve(req, res));
  char* real = ::realpath(base.Join("real/index.html").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(res.filePath, real);
  std::free(real);

  StaticFiles resolved(base.Join("link"));
  EXPECT_EQ(resolved.Root().find("/link"), std::string::npos) << resolved.Root();
}

TEST(ContentTypeTest, ByExtensionWithoutLetterCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"a.webp", "image/webp"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {"/x/.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(ContentTypeFor(name), type) << name;
}

} // namespace
} // namespace agent::web
