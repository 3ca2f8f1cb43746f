#pragma once
// One HTTP GET that only asks whether a server answers: any HTTP response counts, whatever its status; a
// refused connection, a time-out or any other transport error does not. Never through a proxy.
//
// Threads: main thread only; `done` runs once, later, on the main context.

#include <functional>
#include <string>

namespace platform {

void httpAnswers(const std::string& url, double timeoutSeconds, std::function<void(bool answered)> done);

}  // namespace platform
