#pragma once
// Reading a child's output pipe on a main context. Private to platform/gtk.

#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <string>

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
  // An owner that must outlive the watch (kept with `retain`/`release`) and hears of the end.
  void* owner = nullptr;
  void (*retain)(void* owner) = nullptr;
  void (*release)(void* owner) = nullptr;
  void (*reachedEnd)(void* owner) = nullptr;
  GSource* source = nullptr;
  char chunk[kChunk];

  ~PipeReader() { stop(); }

  void start(GMainContext* context) {
    if (ended || source) return;
    lastData = g_get_monotonic_time();
    source = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(stream), nullptr);
    if (retain) retain(owner);
    g_source_set_callback(source, G_SOURCE_FUNC(onReadable), this, [](gpointer data) {
      auto* self = static_cast<PipeReader*>(data);
      if (self->release) self->release(self->owner);
    });
    g_source_attach(source, context);
  }

  void stop() {
    if (!source) return;
    GSource* watch = source;
    source = nullptr;
    g_source_destroy(watch);
    g_source_unref(watch);
  }

  static gboolean onReadable(GObject* pipe, gpointer data) {
    auto* self = static_cast<PipeReader*>(data);
    // A few chunks per turn, so a fast writer does not hold the loop.
    for (int turn = 0; turn < 16; ++turn) {
      GError* error = nullptr;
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
      bool later = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (error) g_error_free(error);
      if (later) return G_SOURCE_CONTINUE;
      // End of file, or the pipe failed: nothing more will come.
      self->ended = true;
      g_source_unref(self->source);
      self->source = nullptr;
      if (self->reachedEnd) self->reachedEnd(self->owner);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace platform::gtk
