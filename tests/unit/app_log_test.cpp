/*
 * Checks the app log from its time stamp to the file it leaves on disk. The stamp is tested
 * against fixed instants, and the writing tests call appLog under a temporary home and read
 * app.log back from there. They cover creating and appending, many threads writing at once, and
 * the fallback when the log folder cannot take a line. A ScopedHome has to exist before the first
 * appLog call of a test, because the expected path is built from it.
 */
#include "board/app_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "board/bundle.h"
#include "platform/paths.h"
#include "tests/support/test_env.h"

using namespace testing_support;

namespace {

// Checks only the shape of a stamp, since the moment of an appLog call is not known; exact values
// are tested through isoTimestamp.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";

std::filesystem::path appLogPath(const ScopedHome& home) {
  return home.path() / ".local" / "state" / "Brell_osk" / "app.log";
}

}  // namespace

TEST(AppLogTest, TimestampIsUtcIsoWithWholeSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(isoTimestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // 999 milliseconds past second 20 still prints 20: the fraction is cut off, not rounded up.
  EXPECT_EQ(isoTimestamp(system_clock::time_point{seconds(1700000000) + milliseconds(999)}),
            "2023-11-14T22:13:20Z");
  // One second later is 29 February 2000, so this sits right before a leap day.
  EXPECT_EQ(isoTimestamp(system_clock::time_point{seconds(951782399)}), "2000-02-28T23:59:59Z");
}

TEST(AppLogTest, FirstCallCreatesFolderAndFileAndLaterCallsAppend) {
  ScopedHome home;
  ASSERT_FALSE(std::filesystem::exists(home.path() / ".local/state"));
  appLog("plugin: active 1.0 (active)");
  std::string first = readFile(appLogPath(home));
  EXPECT_TRUE(std::regex_match(first, std::regex(kStamp + " plugin: active 1\\.0 \\(active\\)\n"))) << first;

  appLog("");
  appLog("caf\xc3\xa9 \xe2\x9c\x93");
  appLog("two\nlines");
  std::string all = readFile(appLogPath(home));
  ASSERT_EQ(all.substr(0, first.size()), first);
  // The match must cover everything after the first line. An empty message still gets its stamp
  // and a space, and a message with a line break gets one stamp, not one per line.
  EXPECT_TRUE(std::regex_match(
      all.substr(first.size()),
      std::regex(kStamp + " \n" + kStamp + " caf\xc3\xa9 \xe2\x9c\x93\n" + kStamp + " two\nlines\n")))
      << all;
}

TEST(AppLogTest, ConcurrentCallsLandAsWholeLines) {
  ScopedHome home;
  constexpr int kThreads = 8, kCalls = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) appLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream in(readFile(appLogPath(home)));
  const std::regex line(kStamp + " thread (\\d) line (\\d+)");
  std::set<std::pair<int, int>> seen;
  // The line number expected next from each thread.
  std::vector<int> next(kThreads, 0);
  std::string text;
  int count = 0, broken = 0, outOfOrder = 0;
  while (std::getline(in, text)) {
    ++count;
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      if (++broken < 5) ADD_FAILURE() << "broken line: " << text;
      continue;
    }
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    seen.insert({t, i});
    // One thread's lines keep their order.
    if (i != next[t]) ++outOfOrder;
    // Continues from the line just read, so one gap counts once: after 4, a 6 is out of order, but
    // the 7 after it is not.
    next[t] = i + 1;
  }
  EXPECT_EQ(count, kThreads * kCalls);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(outOfOrder, 0);
  // With the total above, this rules out lost and doubled lines: 80000 lines read, 80000 different
  // pairs.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kCalls));
}

// A log folder that does not take the line: the line goes to the runtime folder, and what stands in the way
// is left as it was.
TEST(AppLogTest, ALineTheLogFolderDoesNotTakeGoesToTheRuntimeFolder) {
  struct Case {
    const char* name;
    std::function<void(const ScopedHome&)> plant;
    std::function<void(const ScopedHome&)> check;
  };
  const Case cases[] = {
      {"a plain file where the log folder belongs",
       [](const ScopedHome& home) { writeFile(appLogPath(home).parent_path(), "not a folder\n"); },
       [](const ScopedHome& home) { EXPECT_EQ(readFile(appLogPath(home).parent_path()), "not a folder\n"); }},
      {"a folder where app.log belongs",
       [](const ScopedHome& home) { std::filesystem::create_directories(appLogPath(home)); },
       [](const ScopedHome& home) { EXPECT_TRUE(std::filesystem::is_directory(appLogPath(home))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    c.plant(home);
    appLog("kept elsewhere");
    appLog("and the next one");
    c.check(home);
    // The match below covers the whole file, so both calls must have reached it and nothing from
    // the previous case may be in it.
    std::string fallback = readFile(platform::userRuntimeDirectory() / "Brell_osk" / "app.log");
    EXPECT_TRUE(
        std::regex_match(fallback, std::regex(kStamp + " kept elsewhere\n" + kStamp + " and the next one\n")))
        << fallback;
  }
}
