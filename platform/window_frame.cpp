/*
 * Chooses where a window goes, using rectangle arithmetic alone and no shared state. fitOnScreen
 * picks a monitor by overlap, then clamps size before position. logicalWorkArea yields areas in
 * logical pixels, the unit the frame must share for the overlap to mean anything.
 */
#include "platform/window_frame.h"

#include <algorithm>

namespace platform {
namespace {

// Shared area in square pixels; rectangles that only touch, or lie apart, give 0.
long overlap(const Rect& a, const Rect& b) {
  long w = std::min<long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long h = std::min<long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

Rect fitOnScreen(const Rect& frame, const std::vector<Rect>& workAreas, int minWidth, int minHeight) {
  if (workAreas.empty()) return frame;
  const Rect* area = &workAreas.front();
  long best = 0;
  for (const auto& candidate : workAreas) {
    long shared = overlap(frame, candidate);
    // Strictly greater, so a tie keeps the earlier monitor and a frame that overlaps none keeps
    // the first.
    if (shared > best) {
      best = shared;
      area = &candidate;
    }
  }
  Rect fitted = frame;
  fitted.width = std::max(std::min(frame.width, area->width), minWidth);
  fitted.height = std::max(std::min(frame.height, area->height), minHeight);
  // Within the area; a frame wider than the area (the minimum size) keeps its left or top edge on it.
  fitted.x = std::max(area->x, std::min(frame.x, area->x + area->width - fitted.width));
  fitted.y = std::max(area->y, std::min(frame.y, area->y + area->height - fitted.height));
  return fitted;
}

Rect logicalWorkArea(const Rect& workArea, const Rect& geometry, int scale) {
  Rect area = workArea;
  bool tooLarge = area.width > geometry.width || area.height > geometry.height ||
                  area.x + area.width > geometry.x + geometry.width ||
                  area.y + area.height > geometry.y + geometry.height;
  // With scale 2 and a 1920×1080 monitor at 0,0, a work area of 3840×2106 at 0,54 becomes
  // 1920×1053 at 0,27. One that already fits is not divided.
  if (scale > 1 && tooLarge) {
    area = {area.x / scale, area.y / scale, area.width / scale, area.height / scale};
  }
  int left = std::max(area.x, geometry.x), top = std::max(area.y, geometry.y);
  int right = std::min(area.x + area.width, geometry.x + geometry.width);
  int bottom = std::min(area.y + area.height, geometry.y + geometry.height);
  // No common part with the monitor: the whole monitor serves instead of an empty or negative
  // size.
  if (right <= left || bottom <= top) return geometry;
  return {left, top, right - left, bottom - top};
}

}  // namespace platform
