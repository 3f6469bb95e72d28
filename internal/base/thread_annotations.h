// Clang's thread-safety attributes.  abseil's header gives the field
// names (GUARDED_BY, PT_GUARDED_BY, ACQUIRED_BEFORE/AFTER,
// NO_THREAD_SAFETY_ANALYSIS); the capability names for functions and lock
// types follow here.  Other compilers see nothing; the thread-safety build
// (clang with -Wthread-safety) checks every lock named here.
#pragma once

#include <absl/base/thread_annotations.h>

#if defined(__clang__)
#define DROVANTIS_TSA(x) __attribute__((x))
#else
#define DROVANTIS_TSA(x)
#endif

// A type that is a lock (or another capability the analysis tracks).
#define CAPABILITY(x) DROVANTIS_TSA(capability(x))
// A type whose constructor takes a lock and whose destructor gives it back.
#define SCOPED_CAPABILITY DROVANTIS_TSA(scoped_lockable)
// A function called with the lock held (exclusively or shared).
#define REQUIRES(...) DROVANTIS_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DROVANTIS_TSA(requires_shared_capability(__VA_ARGS__))
// A function that takes or gives back the lock.
#define ACQUIRE(...) DROVANTIS_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DROVANTIS_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DROVANTIS_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DROVANTIS_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DROVANTIS_TSA(release_generic_capability(__VA_ARGS__))
// A function that takes the lock only when it returns the given value.
#define TRY_ACQUIRE(...) DROVANTIS_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) DROVANTIS_TSA(try_acquire_shared_capability(__VA_ARGS__))
// A function called without the lock (it takes it itself).
#define EXCLUDES(...) DROVANTIS_TSA(locks_excluded(__VA_ARGS__))
// A function that checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) DROVANTIS_TSA(assert_capability(x))
// A function that gives a reference to the lock.
#define RETURN_CAPABILITY(x) DROVANTIS_TSA(lock_returned(x))
