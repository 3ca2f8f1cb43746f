// Where the running program lies, as the Linux kernel tells it.

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace platform {

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

}  // namespace platform
