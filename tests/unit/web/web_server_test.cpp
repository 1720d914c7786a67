#include "web/web_server.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

TEST(WebServerTest, PortRules) {
  struct {
    int64_t configured;
    bool secure;
    int want;
  } cases[] = {{0, false, 8080},    {0, true, 8443},    {443, true, 8443}, {1023, false, 8080},
               {1024, false, 1024}, {9443, true, 9443}, {-5, true, 8443},  {70000, false, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(ChooseWebPort(c.configured, c.secure), c.want) << c.configured << " " << c.secure;
}

TEST(WebServerTest, CreateQueuesSecurityRegistrationAndMakesDataDir) {
  test::LogCapture logs;
  test::TempDir svc;
  AppDirectories dirs;
  dirs.Data = svc.Join("data");
  AppState state = CreateAppState("prb", AppFlags{}, AppSettings{}, dirs);
  auto server = CreateWebServer(state);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(svc.Join("data/web")));
  state.Channels->CloseApiRegistration();
  auto reg = state.Channels->GetApiRegistrationChannelReader().Recv();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Name, "security");
}

TEST(WebServerTest, CreateFailsWhenDataDirCannotBeMade) {
  test::LogCapture logs;
  test::TempDir svc;
  svc.Write("data", "a file where the directory should be");
  AppDirectories dirs;
  dirs.Data = svc.Join("data");
  AppState state = CreateAppState("prb", AppFlags{}, AppSettings{}, dirs);
  auto server = CreateWebServer(state);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Text().rfind("unable to create web data dir: ", 0), 0u)
      << server.error().Text();
}

} // namespace
} // namespace agent
