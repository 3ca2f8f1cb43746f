/*
 * Passes on the platform's answer unchanged and keeps no copy.
 */
#include "board/home.h"

#include "platform/paths.h"

namespace Home {

std::filesystem::path url() {
  return platform::homeDirectory();
}

}  // namespace Home
