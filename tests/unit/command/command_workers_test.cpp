// The Wi-Fi log line filter and the counting of refused deliveries per subscriber.
#include "command/command_workers.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace agent {
namespace {

TEST(WifiLogFilterTest, KeepsTextAroundUnitAndPrefix) {
  const std::string prefix = "wlan0:";
  struct {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"Jan 01 host orvl-torka-unit[42]: wlan0: CTRL-EVENT-CONNECTED",
       "Jan 01 host  CTRL-EVENT-CONNECTED"},
      {"A orvl-torka-unit B wlan0:C", "A C"},
      {"A orvl-torka-unit wlan0:", "A "},
      {"orvl-torka-unit[42]: wlan0: at the start", std::nullopt},
      {"wlan0: orvl-torka-unit prefix at the start", std::nullopt},
      {"Jan 01 host orvl-torka-unit[42]: eth0: other interface", std::nullopt},
      {"Jan 01 host other-unit[42]: wlan0: other unit", std::nullopt},
      {"Jan 01 host orvl-torka-unit[42]: wlan01 no colon", std::nullopt},
      {"", std::nullopt},
      // The prefix before the unit name: both positions are used as found.
      {"A wlan0: B orvl-torka-unit C", "A wlan0: B  B orvl-torka-unit C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShortenWifiLogLine(c.line, prefix), c.want) << c.line;
}

TEST(StreamMessageTypeTest, ByCommandType) {
  EXPECT_EQ(StreamMessageType(kCmdTypePing), "pingd");
  EXPECT_EQ(StreamMessageType(kCmdTypeWifiLog), "wlogd");
  EXPECT_EQ(StreamMessageType(kCmdTypeNetworkLoad), "generic");
}

// A socket queue with exactly `room` free places.
void fillQueue(GlobalChannels& ch, size_t room) {
  auto reader = ch.GetSocketMessageChannelReader();
  while (reader.TryRecv()) {
  }
  for (size_t i = 0; i < GlobalChannels::kCapacity - room; i++)
    ASSERT_FALSE(ch.QueueSocketMessage(SocketMessage{}));
}

TEST(SubscriberFailureTest, CountsConsecutiveRefusalsPerSubscriber) {
  test::LogCapture logs;
  GlobalChannels ch;
  auto cmd = NewCmdState(kCmdTypePing, Json::object(), "PingConfig");
  cmd->AddSubscriber("a");
  cmd->AddSubscriber("b");
  const Logger log = GetLogger("TEST");

  // One place left: the first subscriber gets the line, the second is refused.
  fillQueue(ch, 1);
  cmd->BroadcastLine("pingd", "line", ch, log);
  EXPECT_EQ(cmd->FailureCount("a"), 0u);
  EXPECT_EQ(cmd->FailureCount("b"), 1u);
  auto msgs = ch.GetSocketMessageChannelReader();
  for (size_t i = 0; i < GlobalChannels::kCapacity - 1; i++)
    msgs.TryRecv();
  auto delivered = msgs.TryRecv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->ClientId, "a");
  EXPECT_EQ(delivered->Message.MsgType, "pingd");
  EXPECT_EQ(delivered->Message.Data, Json({{"val", "line"}}));

  // Ten refusals in a row keep a subscriber; an accepted delivery resets its count.
  fillQueue(ch, 0);
  for (int i = 0; i < 9; i++)
    cmd->BroadcastLine("pingd", "line", ch, log);
  EXPECT_EQ(cmd->FailureCount("a"), 9u);
  EXPECT_EQ(cmd->FailureCount("b"), 10u);
  fillQueue(ch, 2);
  cmd->BroadcastLine("pingd", "line", ch, log);
  EXPECT_EQ(cmd->SubscriberIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd->FailureCount("b"), 0u);
  EXPECT_EQ(logs->Count("removing subscriber due to error count"), 0u);

  // The eleventh refusal in a row removes the subscriber.
  fillQueue(ch, 0);
  for (int i = 0; i < 10; i++)
    cmd->BroadcastLine("pingd", "line", ch, log);
  EXPECT_EQ(cmd->SubscriberIds().size(), 2u);
  cmd->BroadcastLine("pingd", "line", ch, log);
  EXPECT_FALSE(cmd->HasSubscribers());
  EXPECT_EQ(logs->Count("removing subscriber due to error count"), 2u);
}

} // namespace
} // namespace agent
