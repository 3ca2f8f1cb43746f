#pragma once
// Reading a child's output pipe on a main context. Private to the backend.

#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/glib/glib_ownership.h"

namespace platform::gtk {

inline constexpr gsize kChunk = 64 * 1024;
// After the child has ended, a grandchild may still hold the output pipe open; this much silence ends the
// read.
inline constexpr guint kSettleMs = 1000;

// Reads a pipe into a string on a main context, whenever it is readable, without blocking. Stopping it loses
// nothing: what was not read yet stays in the pipe. (A cancelled asynchronous read could drop a chunk it had
// already taken.)
struct PipeReader {
  GInputStream* stream = nullptr;
  std::string* sink = nullptr;
  std::size_t maxKept = std::string::npos;
  bool truncated = false;
  bool ended = false;
  gint64 lastData = 0;  // monotonic time of the last chunk
  // Told once when the pipe has reached its end.
  std::function<void()> reachedEnd;
  GSourcePtr source;
  char chunk[kChunk];

  ~PipeReader() { stop(); }

  // Watches the pipe on `context`; the watch holds `keepAlive` (an owner of this reader) while it lasts.
  void start(GMainContext* context, std::shared_ptr<void> keepAlive = nullptr) {
    if (ended || source) return;
    lastData = g_get_monotonic_time();
    source.reset(g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(stream), nullptr));
    auto watch = box(Watch{this, std::move(keepAlive)});
    g_source_set_callback(source.get(), G_SOURCE_FUNC(onReadable), watch.data, watch.destroy);
    g_source_attach(source.get(), context);
  }

  void stop() { source.reset(); }

 private:
  struct Watch {
    PipeReader* reader;
    std::shared_ptr<void> keepAlive;
  };

  static gboolean onReadable(GObject* pipe, gpointer data) {
    auto* self = Box<Watch>::of(data).reader;
    // A few chunks per turn, so a fast writer does not hold the loop.
    for (int turn = 0; turn < 16; ++turn) {
      g_autoptr(GError) error = nullptr;
      gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(pipe), self->chunk,
                                                          sizeof self->chunk, nullptr, &error);
      if (n > 0) {
        self->lastData = g_get_monotonic_time();
        std::size_t room = self->maxKept > self->sink->size() ? self->maxKept - self->sink->size() : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        self->sink->append(self->chunk, keep);
        if (keep < static_cast<std::size_t>(n)) self->truncated = true;
        continue;
      }
      if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return G_SOURCE_CONTINUE;
      // End of file, or the pipe failed: nothing more will come.
      self->ended = true;
      self->source.reset();
      if (self->reachedEnd) self->reachedEnd();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace platform::gtk
