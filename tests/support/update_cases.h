#pragma once
// The update's table of cases, update/cases.json, which the CLI's tests read too: the versions, the order,
// where a download may lie and the records as written. A confinement path names its places with placeholders
// ("{update}", "{root}", "{ext}", …) that a test fills in for its own temporary folder and download kind.

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/test_env.h"

namespace update_cases {

// The whole table, read once.
inline const nlohmann::json& table() {
  static const nlohmann::json parsed =
      nlohmann::json::parse(testing_support::readFile(testing_support::sourceDir() / "update/cases.json"));
  return parsed;
}

// `text` with each "{name}" of `places` replaced by its value.
inline std::string expand(std::string text, const std::map<std::string, std::string>& places) {
  for (const auto& [name, value] : places) {
    std::string key = "{" + name + "}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The placeholders of the confinement cases for a tree below `root` and a download kind ending in `ext`.
inline std::map<std::string, std::string> places(const std::filesystem::path& root, const std::string& ext) {
  std::string upper = ext;
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return {{"root", root.string()},
          {"update", (root / "state/app-update").string()},
          {"ext", ext},
          {"EXT", upper},
          {"other", ext == ".dmg" ? ".tar.gz" : ".dmg"}};
}

// Makes the confinement cases' tree: files, folders and links.
inline void makeTree(const std::map<std::string, std::string>& where) {
  namespace fs = std::filesystem;
  for (const auto& entry : table()["confinement"]["tree"]) {
    if (entry.contains("file")) {
      testing_support::writeFile(expand(entry["file"], where), "download");
    } else if (entry.contains("folder")) {
      fs::create_directories(expand(entry["folder"], where));
    } else {
      fs::path link = expand(entry["link"], where);
      fs::create_directories(link.parent_path());
      fs::create_symlink(expand(entry["to"], where), link);
    }
  }
}

}  // namespace update_cases
