// The message path: prefix, ready text and printf bodies, arguments that are
// never formats, and a body that formats to nothing.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "zelkperf_collect/log/collector_log.h"
#include "message_capture.h"

namespace zelkperf {
namespace {

using zelktest::MessageCapture;

// MessageCapture is one shared object reached through a plain function pointer, so it is cleared
// before and after each test; otherwise a leftover message would break the count in Only().
class CollectorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageCapture::Get().Clear();
    log.SetCallback(&MessageCapture::Callback);
  }
  void TearDown() override { MessageCapture::Get().Clear(); }
  // Takes the single message logged since the last call and clears the capture, so that a test can
  // log and check several times in a row. EXPECT_EQ does not end the test, hence the empty string
  // when nothing came.
  std::string Only() {
    const auto messages = MessageCapture::Get().Messages();
    EXPECT_EQ(messages.size(), 1u);
    MessageCapture::Get().Clear();
    return messages.empty() ? std::string() : messages[0];
  }
  CollectorLog log;
};

TEST_F(CollectorLogTest, PercentSignsInTextAndArgumentsArePrintedLiterally) {
  log.LogText("Disks: C:[SSD] Model 100% %s %d");
  EXPECT_EQ(zelktest::Body(Only()), "Disks: C:[SSD] Model 100% %s %d");
  log.LogFormatted("Found child process: PID=%d, Name=%s, ParentPID=%d, ParentName=%s", 42, "a%sb%n", 7, "p%d");
  EXPECT_EQ(zelktest::Body(Only()), "Found child process: PID=42, Name=a%sb%n, ParentPID=7, ParentName=p%d");
}

TEST_F(CollectorLogTest, AnEmptyBodyLeavesThePrefixAlone) {
  const char* empty = "";
  log.LogFormatted("%s", empty);
  const std::string message = Only();
  EXPECT_TRUE(std::regex_match(message, std::regex(R"(\[\d+\]\[\d+\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]: )"))) << message;
}

TEST_F(CollectorLogTest, LongBodiesAreNotCut) {
  const std::string name(10000, 'x');
  log.LogFormatted("Added main process: PID=%d, Name=%s", 1, name.c_str());
  EXPECT_EQ(zelktest::Body(Only()), "Added main process: PID=1, Name=" + name);
}

TEST_F(CollectorLogTest, WithoutCallbackOrFileMessagesGoNowhere) {
  log.SetCallback(nullptr);
  log.LogText("nothing");
  EXPECT_TRUE(MessageCapture::Get().Messages().empty());
  EXPECT_FALSE(log.HasLogger());
}

}  // namespace
}  // namespace zelkperf
