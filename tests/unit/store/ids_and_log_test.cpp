// Short identifiers and the database log adapter's levels and trace rules.
#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "store/db_logger.hpp"
#include "store/ids.hpp"
#include "support/log_capture.hpp"

namespace agent {
namespace {

TEST(IdsTest, ShortIdsAreFiveLettersAndTheTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = NewId();
    // NewId is five letters followed by 13 digits. NewUuid has the version-4 layout, with a 4 at
    // the version position and 8, 9, a or b as the variant digit.
    EXPECT_TRUE(RE2::FullMatch(id, "[a-zA-Z]{5}[0-9]{13}")) << id;
    seen.insert(id.substr(0, 5));
    EXPECT_TRUE(RE2::FullMatch(NewUuid(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}"));
  }
  // Out of 200 ids at least 191 distinct letter prefixes are required, so repeated prefixes must
  // be rare.
  EXPECT_GT(seen.size(), 190u);
}

TEST(DbLoggerTest, LevelFollowsTheLoggerAndTracesOnlyWhenEnabled) {
  struct Case {
    Level level;
    int want;
  } cases[] = {{Level::Debug, 4}, {Level::Info, 4}, {Level::Warn, 3}, {Level::Error, 2}};
  for (const auto& c : cases) {
    auto core = std::make_shared<test::CaptureCore>(c.level);
    EXPECT_EQ(NewDbLogger(Logger(core)).LogLevel, c.want);
  }

  auto core = std::make_shared<test::CaptureCore>(Level::Debug);
  DbLogger l = NewDbLogger(Logger(core));
  const auto begin = std::chrono::steady_clock::now();
  auto sql = [] { return std::pair<std::string, int64_t>{"SELECT 1", 1}; };
  l.Trace(begin, sql, Error::New("boom"));
  // With the default settings Trace writes nothing, even for a failed statement.
  EXPECT_TRUE(core->Lines().empty()) << "statements are not traced by default";

  l.SkipTrace = false;
  l.Trace(begin, sql, Error::New("boom"));
  l.IgnoreRecordNotFoundError = true;
  // With IgnoreRecordNotFoundError set, a not-found result is traced at DEBUG instead of ERROR.
  l.Trace(begin, sql, ErrNotFound());
  // A logger returned by LogMode(1) drops Error calls, so only the two traces and "opened" reach
  // the core.
  l.LogMode(1).Error("silent");
  l.Info("opened");
  ASSERT_EQ(core->Lines().size(), 3u) << core->Text();
  EXPECT_EQ(core->Lines()[0].rfind("ERROR\ttrace", 0), 0u);
  EXPECT_NE(core->Lines()[0].find("boom"), std::string::npos);
  EXPECT_EQ(core->Lines()[1].rfind("DEBUG\ttrace", 0), 0u) << "not found is no failure here";
  EXPECT_NE(core->Lines()[2].find("opened"), std::string::npos);
}

} // namespace
} // namespace agent
