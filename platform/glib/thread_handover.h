#pragma once
// GLib's locks are not seen by ThreadSanitizer (GLib is not built for it), so data that one thread hands to
// another through a GLib queue or source is told to it: HANDED_OVER before the hand-over, TAKEN_OVER where
// the other thread takes it. Nothing in other builds. Private to the backend.

#if defined(__SANITIZE_THREAD__)
#define BRELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRELL_TSAN 1
#endif
#endif
#ifdef BRELL_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define HANDED_OVER(address) __tsan_release(address)
#define TAKEN_OVER(address) __tsan_acquire(address)
#else
#define HANDED_OVER(address) ((void)(address))
#define TAKEN_OVER(address) ((void)(address))
#endif
