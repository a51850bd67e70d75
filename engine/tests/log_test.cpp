// The log: one line per message, priorities, the default destination, and
// concurrent callers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrum/settings.h"

namespace {

// The handler is a plain function without a context argument, so the lines live in a static that
// both the handler and the tests can reach. It outlasts each test, which is why SetUp empties it.
std::vector<std::pair<int, std::string>> &captured() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

// Appends without a lock and relies on the log calling its handler one message at a time;
// ConcurrentMessagesStayWhole depends on exactly that.
void capture(int priority, const char *message) { captured().emplace_back(priority, message); }

class LogTest : public testing::Test {
protected:
    void SetUp() override {
        captured().clear();
        kestrum_set_log_handler(capture);
    }
    void TearDown() override { kestrum_set_log_handler(nullptr); }
};

TEST_F(LogTest, OneLinePerMessage) {
    snmp_log(KESTRUM_LOG_ERR, "%s:%d: unknown directive \"%s\"\n", "snmp.conf", 7, "frobnicate");
    // The newline inside becomes a space and those at the end are dropped, so the handler gets
    // "two lines".
    snmp_log(KESTRUM_LOG_INFO, "two\nlines\n\n");
    snmp_log(KESTRUM_LOG_DEBUG, "plain");
    std::string long_text(5000, 'q');
    snmp_log(KESTRUM_LOG_WARNING, "%s!", long_text.c_str());
    ASSERT_EQ(captured().size(), 4u);
    EXPECT_EQ(captured()[0],
              std::make_pair(KESTRUM_LOG_ERR, std::string("snmp.conf:7: unknown directive \"frobnicate\"")));
    EXPECT_EQ(captured()[1].second, "two lines");
    EXPECT_EQ(captured()[2], std::make_pair(KESTRUM_LOG_DEBUG, std::string("plain")));
    EXPECT_EQ(captured()[3].second, long_text + "!");
}

// Handlers are called one at a time even when many threads log at once.
TEST_F(LogTest, ConcurrentMessagesStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) snmp_log(KESTRUM_LOG_NOTICE, "thread %d message %d", t, i);
        });
    }
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(captured().size(), 1600u);
    for (const auto &[priority, text] : captured()) {
        EXPECT_EQ(priority, KESTRUM_LOG_NOTICE);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
    }
}

// A handler that logs itself must not deadlock.
TEST_F(LogTest, HandlerMayLog) {
    // The message logged from inside must not come back to this handler: "outer" is captured once,
    // and the inner line goes to standard error instead of recursing.
    kestrum_set_log_handler([](int, const char *message) {
        captured().emplace_back(0, message);
        snmp_log(KESTRUM_LOG_ERR, "from inside the handler");
    });
    testing::internal::CaptureStderr();
    snmp_log(KESTRUM_LOG_ERR, "outer");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(err, "from inside the handler\n");
}

// The default destination, then standard error for everything once enabled.
// Enabling cannot be undone, so this test comes last.
TEST(LogDestination, StandardError) {
    kestrum_set_log_handler(nullptr);
    testing::internal::CaptureStderr();
    snmp_log(KESTRUM_LOG_WARNING, "warned");
    snmp_log(KESTRUM_LOG_NOTICE, "not shown");
    snmp_log(KESTRUM_LOG_CRIT, "critical");
    // The notice is missing because it is less urgent than a warning, and each line shown gets one
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warned\ncritical\n");

    snmp_enable_stderrlog();
    testing::internal::CaptureStderr();
    snmp_log(KESTRUM_LOG_INFO, "now shown\n");
    // The message already ends in a newline, and no second one is added.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "now shown\n");
}

}  // namespace
