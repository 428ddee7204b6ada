// Clang's thread-safety analysis (-Wthread-safety): what each lock of the
// substitute guards, and which functions need it held, written next to the
// fields and declarations so that the compiler checks every access. The clang
// build (the fuzz preset) treats a warning as an error; other compilers see
// nothing. The locks that carry these annotations are in framework/lock.h.
#pragma once

#if defined(__clang__)
#define FW_THREAD_SAFETY(x) __attribute__((x))
#else
#define FW_THREAD_SAFETY(x)
#endif

// A type whose objects are locks (or names of a lock, see Kernel::lock()).
#define CAPABILITY(x) FW_THREAD_SAFETY(capability(x))
// An object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY FW_THREAD_SAFETY(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) FW_THREAD_SAFETY(guarded_by(x))
// A function called only with the lock held.
#define REQUIRES(...) FW_THREAD_SAFETY(requires_capability(__VA_ARGS__))
// A function called only without it (it takes the lock itself).
#define EXCLUDES(...) FW_THREAD_SAFETY(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FW_THREAD_SAFETY(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FW_THREAD_SAFETY(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FW_THREAD_SAFETY(try_acquire_capability(__VA_ARGS__))
// The lock a function returns a reference to.
#define RETURN_CAPABILITY(x) FW_THREAD_SAFETY(lock_returned(x))
// A function the analysis cannot follow (a lock taken in one call and given
// back in another); each use says why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS FW_THREAD_SAFETY(no_thread_safety_analysis)
