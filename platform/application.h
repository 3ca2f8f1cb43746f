#pragma once
// The desktop application object: creates the platform's application, runs its event loop until it
// terminates.

namespace platform {

// Runs the application's event loop; returns the process's exit status when the loop ends.
int runApplication(int argc, char** argv);

}  // namespace platform
