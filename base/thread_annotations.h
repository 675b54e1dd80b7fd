// Clang's thread-safety attributes, so that the compiler checks which lock guards what: a member
// marked GUARDED_BY(lock_) may be touched only with lock_ held, a function marked
// REQUIRES(lock_) may be called only with it held. Clang checks them under -Wthread-safety
// (the build-tsa tree, PLIMO_THREAD_SAFETY); other compilers see nothing.
//
// Only annotated types take part: libstdc++'s std::mutex and std::lock_guard carry no
// attributes, so guarded state uses base::Mutex and its locks (base/mutex.h).
#pragma once

#if defined(__clang__)
#define PLIMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLIMO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) PLIMO_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its lifetime (a scoped guard).
#define SCOPED_CAPABILITY PLIMO_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) PLIMO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) PLIMO_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the lock(s).
#define REQUIRES(...) PLIMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) PLIMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock(s) and returns with them held; without arguments, `this`.
#define ACQUIRE(...) PLIMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock(s) that the caller held; without arguments, `this`.
#define RELEASE(...) PLIMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock(s) when it returns `result`.
#define TRY_ACQUIRE(...) PLIMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) PLIMO_THREAD_ANNOTATION(lock_returned(x))
// The function checks (or knows) that the lock is held; the analysis takes it as held after.
#define ASSERT_CAPABILITY(x) PLIMO_THREAD_ANNOTATION(assert_capability(x))
// The function is not checked: for the rare body the analysis cannot follow. Say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS PLIMO_THREAD_ANNOTATION(no_thread_safety_analysis)
