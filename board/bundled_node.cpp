/*
 * Builds the options for starting the bundled Node.js and launches nothing itself; `cli` takes
 * what `run` builds and narrows its environment.
 */
#include "board/bundled_node.h"

#include "board/bundle.h"

namespace BundledNode {

platform::SpawnOptions run(const std::filesystem::path& script, const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  options.executable = Bundle_::node();
  // The script goes first: Node.js would read an option placed before it as its own.
  options.arguments = {script.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = platform::Environment::current();
  options.standardInput = platform::SpawnOptions::Stream::Null;
  options.standardError = platform::SpawnOptions::Stream::Null;
  return options;
}

platform::SpawnOptions cli(const std::vector<std::string>& arguments) {
  auto options = run(Bundle_::cli(), arguments);
  // `run` has filled the environment, so it can be edited here.
  options.environment->remove("NODE_OPTIONS");
  options.environment->remove("NODE_PATH");
  return options;
}

}  // namespace BundledNode
