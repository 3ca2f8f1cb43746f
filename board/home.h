#pragma once
// The user's home folder, as the platform reports it. Computed afresh at each call; any thread.

#include <filesystem>

namespace Home {

std::filesystem::path url();

}  // namespace Home
