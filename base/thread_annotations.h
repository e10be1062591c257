// Clang's thread-safety attributes, which let the compiler check that each
// guarded member is touched only with its mutex held (-Wthread-safety). Other
// compilers see nothing: the macros expand to nothing there.
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KELO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock: a mutex, or something that behaves as one.
#define CAPABILITY(x) KELO_THREAD_ANNOTATION(capability(x))
#define LOCKABLE KELO_THREAD_ANNOTATION(lockable)
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY KELO_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the given mutex held.
#define GUARDED_BY(x) KELO_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is touched only with the given mutex held.
#define PT_GUARDED_BY(x) KELO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this mutex is taken only after (before) the given ones.
#define ACQUIRED_AFTER(...) KELO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KELO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// A function that must be called with (without) the given mutexes held.
#define REQUIRES(...) KELO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KELO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes (gives back) the given mutexes, or `this` when none
// are named.
#define ACQUIRE(...) KELO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KELO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function that checks at run time that the mutex is held, and tells the
// analysis so from there on.
#define ASSERT_CAPABILITY(x) KELO_THREAD_ANNOTATION(assert_capability(x))
// A function that returns the given mutex.
#define RETURN_CAPABILITY(x) KELO_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis does not look into; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS KELO_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
