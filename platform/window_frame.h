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

}  // namespace platform
