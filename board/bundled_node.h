#pragma once
// How the app starts the bundled Node.js runtime: on the board server, or on the CLI. Pure; any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace BundledNode {

// The bundle's Node.js running `script` with `arguments`: no input, standard error to nowhere, the app's own
// environment. Callers add what their child needs besides (output, working folder, limits).
platform::SpawnOptions run(const std::filesystem::path& script, const std::vector<std::string>& arguments);

// The bundled CLI with `arguments`, which runs the bundled code as shipped: the app's environment without
// NODE_OPTIONS and NODE_PATH.
platform::SpawnOptions cli(const std::vector<std::string>& arguments);

}  // namespace BundledNode
