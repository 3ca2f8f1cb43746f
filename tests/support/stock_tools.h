#pragma once
// A folder of the programs that every Linux desktop has, for running scripts with nothing else on PATH: the
// commands of the packages coreutils, tar, gzip, util-linux, procps, findutils, sed, grep and dash (as `sh`),
// each a link to this machine's program. Read from dpkg's file lists.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

inline void makeStockTools(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const char* package :
       {"coreutils", "tar", "gzip", "util-linux", "procps", "findutils", "sed", "grep", "dash"}) {
    std::ifstream list(std::string("/var/lib/dpkg/info/") + package + ".list");
    if (!list) list.open(std::string("/var/lib/dpkg/info/") + package + ":amd64.list");
    for (std::string line; std::getline(list, line);) {
      fs::path file(line);
      std::string parent = file.parent_path().string();
      if (parent != "/bin" && parent != "/usr/bin" && parent != "/sbin" && parent != "/usr/sbin") continue;
      if (::access(file.c_str(), X_OK) != 0 || fs::is_directory(file)) continue;
      std::error_code ec;
      fs::create_symlink(file, folder / file.filename(), ec);  // the first of two equal names wins
    }
  }
  std::error_code ec;
  fs::create_symlink("/bin/dash", folder / "sh", ec);
}

}  // namespace testing_support
