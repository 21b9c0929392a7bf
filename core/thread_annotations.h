#pragma once
// Clang's thread-safety attributes: which lock guards which data, and which
// functions need a lock held or not held. `make check` builds with
// -Wthread-safety; other compilers see nothing.

#if defined(__clang__)
#define VELMOR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELMOR_THREAD_ATTRIBUTE(x)
#endif

// On a lock type.
#define VELMOR_CAPABILITY(name) VELMOR_THREAD_ATTRIBUTE(capability(name))
#define VELMOR_SCOPED_CAPABILITY VELMOR_THREAD_ATTRIBUTE(scoped_lockable)

// On data: read and written only with the lock held.
#define VELMOR_GUARDED_BY(x) VELMOR_THREAD_ATTRIBUTE(guarded_by(x))
#define VELMOR_PT_GUARDED_BY(x) VELMOR_THREAD_ATTRIBUTE(pt_guarded_by(x))

// On a lock member: the order in which locks are taken.
#define VELMOR_ACQUIRED_BEFORE(...) VELMOR_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define VELMOR_ACQUIRED_AFTER(...) VELMOR_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds (or must not hold) the lock.
#define VELMOR_REQUIRES(...) VELMOR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VELMOR_REQUIRES_SHARED(...) VELMOR_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define VELMOR_EXCLUDES(...) VELMOR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it takes or gives back the lock.
#define VELMOR_ACQUIRE(...) VELMOR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VELMOR_ACQUIRE_SHARED(...) VELMOR_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define VELMOR_RELEASE(...) VELMOR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VELMOR_RELEASE_SHARED(...) VELMOR_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define VELMOR_TRY_ACQUIRE(...) VELMOR_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define VELMOR_TRY_ACQUIRE_SHARED(...) VELMOR_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define VELMOR_ASSERT_CAPABILITY(x) VELMOR_THREAD_ATTRIBUTE(assert_capability(x))
#define VELMOR_RETURN_CAPABILITY(x) VELMOR_THREAD_ATTRIBUTE(lock_returned(x))

// On a function whose locking the analysis cannot follow (the lock types
// themselves, locks handed across threads); say why beside it.
#define VELMOR_NO_THREAD_SAFETY_ANALYSIS VELMOR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
