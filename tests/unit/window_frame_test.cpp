#include "platform/window_frame.h"

#include <gtest/gtest.h>

using platform::fitOnScreen;
using platform::Rect;

TEST(WindowFrame, ReopensWithinAVisibleMonitor) {
  const std::vector<Rect> one = {{0, 0, 1600, 1000}};
  // A primary monitor and a second one to its right.
  const std::vector<Rect> two = {{0, 0, 1600, 1000}, {1600, 0, 1920, 1080}};
  struct Case {
    const char* name;
    Rect frame;
    std::vector<Rect> areas;
    Rect expected;
  };
  const std::vector<Case> cases = {
      {"already visible: kept", {100, 80, 1280, 820}, one, {100, 80, 1280, 820}},
      {"on the second monitor: kept", {1700, 50, 1280, 820}, two, {1700, 50, 1280, 820}},
      {"the second monitor is gone", {1700, 50, 1280, 820}, one, {320, 50, 1280, 820}},
      {"far away", {-9000, 7000, 1280, 820}, one, {0, 180, 1280, 820}},
      {"larger than the screen", {-50, -40, 3000, 2000}, one, {0, 0, 1600, 1000}},
      {"half off the right edge", {1000, 500, 1280, 820}, one, {320, 180, 1280, 820}},
      {"mostly on the second monitor", {1200, 100, 1280, 820}, two, {1600, 100, 1280, 820}},
      {"a monitor smaller than the minimum", {0, 0, 1280, 820}, {{0, 0, 800, 500}}, {0, 0, 900, 600}},
      {"no monitors known", {5, 6, 7, 8}, {}, {5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitOnScreen(c.frame, c.areas, 900, 600), c.expected);
  }
}

// A 2560×1600 screen at scale 2 is 1280×800 logical pixels; a work area in device pixels would let a frame
// hang off the bottom.
TEST(WindowFrame, WorkAreaIsInTheMonitorsLogicalPixels) {
  struct Case {
    const char* what;
    platform::Rect area, geometry;
    int scale;
    platform::Rect logical;
  };
  const std::vector<Case> cases = {
      {"logical already", {0, 32, 1280, 768}, {0, 0, 1280, 800}, 2, {0, 32, 1280, 768}},
      {"device pixels with a top bar", {0, 64, 2560, 1536}, {0, 0, 1280, 800}, 2, {0, 32, 1280, 768}},
      {"second monitor, device pixels", {2560, 0, 2560, 1540}, {1280, 0, 1280, 800}, 2, {1280, 0, 1280, 770}},
      {"unscaled, past the monitor", {0, 0, 3000, 900}, {0, 0, 1920, 1080}, 1, {0, 0, 1920, 900}},
      {"nothing in common", {5000, 5000, 10, 10}, {0, 0, 1920, 1080}, 1, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::logicalWorkArea(c.area, c.geometry, c.scale), c.logical);
  }
  // Fitted into it, the remembered 1000×700 frame stays on the screen.
  auto area = platform::logicalWorkArea({0, 0, 2560, 1540}, {0, 0, 1280, 800}, 2);
  EXPECT_EQ(platform::fitOnScreen({600, 700, 1000, 700}, {area}, 900, 600),
            (platform::Rect{280, 70, 1000, 700}));
}
