// The start picture's probe script, run by the bundled Node.js against a stand-in board page, and its answer
// read back as the app reads it.

#include <gtest/gtest.h>

#include "startpicture/start_picture.h"
#include "tests/support/test_env.h"
#include "ui/js_string.h"

using namespace testing_support;

namespace {

// Evaluates the probe with `page` (script text) setting up `location` and `document`; returns what it
// printed.
std::string probeOn(const std::string& page) {
  std::string script =
      "const vm = require('vm'); const context = {}; vm.createContext(context);"
      "vm.runInContext(" +
      jsString(page) + ", context); process.stdout.write(String(vm.runInContext(" +
      jsString(std::string(StartPicture::probe)) + ", context)));";
  auto result = run(bundleDir() / "Contents/Resources/node/bin/node", {"-e", script});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// A page at `href` in `readyState`, with the boot picture (caption `cap`) or without it, and `theme`.
std::string page(const std::string& href, const std::string& readyState, bool picture, const std::string& cap,
                 const std::string& theme) {
  std::string caption = cap.empty() ? "null" : "{ textContent: " + jsString(cap) + " }";
  std::string boot = picture ? "{ querySelector: (s) => s === '.bp-cap' ? " + caption + " : null }" : "null";
  return "var location = { href: " + jsString(href) +
         " };"
         "var document = { readyState: " +
         jsString(readyState) +
         ","
         "  getElementById: (id) => id === 'boot-picture' ? " +
         boot +
         " : null,"
         "  documentElement: { dataset: " +
         (theme.empty() ? "{}" : "{ theme: " + jsString(theme) + " }") + " } };";
}

}  // namespace

TEST(StartPictureProbe, ReadsTheBoardPagesBootPicture) {
  constexpr const char* board = "http://127.0.0.1:4242/#/cockpit";
  struct Case {
    const char* name;
    std::string page;
    bool answered;  // false: "wait", no answer yet
    std::string at;
    bool gone;
    std::string cap, theme;
  } cases[] = {
      {"still loading", page(board, "loading", true, "Loading", "dark"), false, "", false, "", ""},
      // Which page answered is told, not judged: the app decides whether it is the board's.
      {"another host", page("https://example.com/", "complete", true, "Loading", "dark"), true,
       "https://example.com/", false, "Loading", "dark"},
      {"picture with caption", page(board, "interactive", true, "Starting \"board\"", "dark"), true, board,
       false, "Starting \"board\"", "dark"},
      {"picture without caption", page(board, "complete", true, "", "light"), true, board, false, "",
       "light"},
      {"picture gone, no theme", page(board, "complete", false, "", ""), true, board, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = probeOn(c.page);
    auto answer = StartPicture::readProbeAnswer(out);
    if (!c.answered) {
      EXPECT_EQ(out, "wait");
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << out;
    EXPECT_EQ(answer->at, c.at);
    EXPECT_EQ(answer->gone, c.gone);
    EXPECT_EQ(answer->cap, c.cap);
    EXPECT_EQ(answer->theme, c.theme);
  }
}
