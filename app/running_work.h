#pragma once
// RunningWork: what the board says is under way, as the live count reads it from the board page: the running
// tasks of every project with their project's name, how many tasks finished since the board started and the
// latest of them. One small request, whatever the size of the board. A board that does not give this summary
// is counted with the quit question's script instead, and only the number is known then. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

struct RunningWork {
  struct Task {
    std::string id;
    std::string title;
    std::string projectName;
  };

  // The number of running tasks.
  int count = 0;
  // The running tasks, and the latest finished ones (newest last); empty when only the number is known.
  std::vector<Task> running;
  std::vector<Task> lastFinished;
  // Tasks finished since the board started; nothing when the board does not say.
  std::optional<std::uint64_t> finished;

  // The body of an async function run in the board page; its answer is a JSON text that `from` reads.
  static const char* const script;
  // The summary in the page's answer; nothing for an error, or an answer of another shape.
  static std::optional<RunningWork> from(const platform::ScriptValue& answer);
};
