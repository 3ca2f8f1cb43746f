#pragma once
// What quitting asks: the script that counts the board's running tasks in its page, how its answer is read,
// and the question's texts. Pure; any thread.

#include <optional>
#include <string>

#include "platform/ui.h"

namespace QuitQuestion {

// The body of an async function run in the board page: the number of tasks whose state is "running" or
// "publishing", over every project (or over all work when no project has a name). Throws when the board
// answers with an error or with data of another shape.
extern const char* const workingCountScript;

// How long the page may take to count before the user is asked without a count: a board that never answers
// must not make quitting impossible.
inline constexpr double countLimitSeconds = 5.0;

// The count in the page's answer: a whole number from 0 up; anything else (an error, a fraction, a negative
// or absurd number, another type) is no count.
std::optional<int> countFrom(const platform::ScriptValue& answer);

// "1 agent is working", "3 agents are working": the count in the question's words, also the reason the app
// gives the session for holding off a logout.
std::string working(int count);

// "Quit while 1 agent is working?", "Quit while 3 agents are working?", or without a count
// "Quit while agents may be working?".
std::string message(std::optional<int> count);

inline constexpr const char* informative =
    "Quitting stops the board. Running work stops with it and can be started again later.";
inline constexpr const char* cancelButton = "Cancel";
inline constexpr const char* quitButton = "Quit";

}  // namespace QuitQuestion
