#pragma once
// Where a remembered window frame may reopen: on a monitor that is there now, and no larger than it.
// Pure arithmetic in screen coordinates; any thread.

#include <vector>

namespace platform {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// `frame` moved and shrunk so that it lies within one of `workAreas` (the usable part of each monitor, the
// primary first): the one it overlaps most, else the primary. Never smaller than `minWidth` × `minHeight`,
// even on a monitor smaller than that. With no work areas, `frame` as it is.
Rect fitOnScreen(const Rect& frame, const std::vector<Rect>& workAreas, int minWidth, int minHeight);

// The usable part of a monitor in the same (logical) pixels as its `geometry`, where windows are sized and
// placed. A work area that the window manager gave in device pixels on a scaled monitor (`scale` > 1) is
// larger than the monitor and is divided by the scale; the result never reaches past the monitor.
Rect logicalWorkArea(const Rect& workArea, const Rect& geometry, int scale);

}  // namespace platform
