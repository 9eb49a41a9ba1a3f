/*
 * Tests the process-wide logger through a sink that collects lines into the fixture. The tests
 * cover rendering, escaping, the threshold, the disabled state, whole lines under concurrency and
 * the time format. TearDown disables the logger so that no later entry reaches the sink of a
 * destroyed fixture.
 */
#include "control/logger/logger.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logger {
namespace {

using namespace std::chrono_literals;

class LoggerTest : public ::testing::Test {
 protected:
  void Capture(Level level) {
    // lines_ needs no lock of its own, because Emit calls the sink while holding the logger's
    // mutex.
    Logger().Configure(level, [this](std::string_view line) {
      lines_.emplace_back(line);
      return true;
    });
  }
  void TearDown() override { Logger().Disable(); }
  std::vector<std::string> lines_;
};

// Everything after the time text.
std::string Body(const std::string& line) { return line.substr(line.find('\t') + 1); }

TEST_F(LoggerTest, RendersConsoleLinesWithJsonPairs) {
  Capture(Level::Info);
  Logger().Info("Connected to agency", "address", "127.0.0.1:9191");
  Logger().Warn("Restart", "backoff", 2s, "retry", std::uint64_t{1});
  Logger().Error("Runtime error", "error", utils::Error("boom"));
  Logger().Info("bare");
  Logger().Warn("waits", "half", 1500ms, "minute", 60s);
  // The bare entry has no pairs, so it has no third tab. Durations print as seconds: 2s as 2,
  // 1500ms as 1.5 and 60s as 60.
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(Body(lines_[0]), "info\tConnected to agency\t{\"address\": \"127.0.0.1:9191\"}\n");
  EXPECT_EQ(Body(lines_[1]), "warn\tRestart\t{\"backoff\": 2, \"retry\": 1}\n");
  EXPECT_EQ(Body(lines_[2]), "error\tRuntime error\t{\"error\": \"boom\"}\n");
  EXPECT_EQ(Body(lines_[3]), "info\tbare\n");
  EXPECT_EQ(Body(lines_[4]), "warn\twaits\t{\"half\": 1.5, \"minute\": 60}\n");
  std::regex time(R"(^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\t)");
  for (const auto& line : lines_) EXPECT_TRUE(std::regex_search(line, time)) << line;
}

TEST_F(LoggerTest, EscapesValuesButNotTheMessage) {
  Capture(Level::Info);
  Logger().Info("say \"hi\"", "text", "a \"quoted\"\nline\\");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Body(lines_[0]), "info\tsay \"hi\"\t{\"text\": \"a \\\"quoted\\\"\\nline\\\\\"}\n");
}

TEST_F(LoggerTest, ThresholdDropsLowerLevels) {
  Capture(Level::Info);
  // Debug (-1) is below the Info threshold (0), so this entry is dropped before any formatting.
  Logger().Debug("hidden", "id", 1);
  Capture(Level::Debug);
  Logger().Debug("shown", "id", 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Body(lines_[0]), "debug\tshown\t{\"id\": 1}\n");
}

TEST_F(LoggerTest, NothingIsWrittenBeforeConfiguration) {
  Logger().Disable();
  EXPECT_FALSE(Logger().Enabled(Level::Error));
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  Capture(Level::Info);
  {
    // The jthreads join when this block ends, so all 800 lines exist before the count is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Logger().Info("tick", "thread", t, "i", i);
      });
    }
  }
  ASSERT_EQ(lines_.size(), 800u);
  std::regex whole(R"(^[^\n]*\tinfo\ttick\t\{"thread": \d, "i": \d+\}\n$)");
  for (const auto& line : lines_) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(TimeEncoderTest, PadsAndCutsMilliseconds) {
  // Fixing TZ to UTC makes localtime_r inside timeEncoder return the UTC fields, so the expected
  // text does not depend on the host's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2021-03-04 05:06:07.005999 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)) + 5999us;
  std::string out;
  // The 5999 microseconds yield 005, not 006.
  timeEncoder(t, out);
  EXPECT_EQ(out, "04.03.2021 05:06:07.005");
}

}  // namespace
}  // namespace logger
