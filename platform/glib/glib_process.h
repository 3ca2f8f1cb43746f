#pragma once
// The GSubprocess behind a Process handle, for the backend and for the test support that reads a child's
// whole answer. Private to the backend and tests/support.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_pipe_reader.h"
#include "platform/glib/glib_private_context.h"
#include "platform/process.h"

namespace platform {

struct Process::Impl {
  // A child still running when the handle goes is reaped by GLib when it ends.
  gtk::GObjectPtr<GSubprocess> process;
  pid_t pid = -1;
  std::string buffer;  // what the waits and reads have taken from the output pipe
  bool outputEnded = false;

  GInputStream* output() const { return g_subprocess_get_stdout_pipe(process.get()); }

  // Drains the output pipe on the private context while waiting for `done`.
  template <typename Done>
  bool drainUntil(gtk::PrivateContext& context, Done done,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    GInputStream* stream = outputEnded ? nullptr : output();
    if (!stream) {
      gtk::PipeReader none;
      none.ended = true;
      return context.runUntil([&] { return done(none); }, deadline);
    }
    auto reader = std::make_unique<gtk::PipeReader>();
    reader->stream = stream;
    reader->sink = &buffer;
    reader->start(g_main_context_get_thread_default());
    bool result = context.runUntil([&] { return done(*reader); }, deadline);
    if (reader->ended) outputEnded = true;
    reader->stop();
    return result;
  }
};

}  // namespace platform
