// Clang's thread-safety analysis: attributes that tie data to the lock that
// guards it and functions to the locks they need, so that the compiler
// (-Wthread-safety) refuses an access without the lock. Other compilers see
// nothing. core/mutex.h has the annotated lock types; std::mutex carries no
// annotations, so only code that uses those types is checked.
#ifndef KELMORIA_CORE_THREAD_ANNOTATIONS_H_
#define KELMORIA_CORE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KELMORIA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KELMORIA_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks ("mutex" in the compiler's messages).
#define KELMORIA_CAPABILITY(x) KELMORIA_THREAD_ANNOTATION_(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped guard).
#define KELMORIA_SCOPED_CAPABILITY KELMORIA_THREAD_ANNOTATION_(scoped_lockable)

// A member read or written only with lock `x` held.
#define KELMORIA_GUARDED_BY(x) KELMORIA_THREAD_ANNOTATION_(guarded_by(x))
// A pointer member whose pointee is read or written only with `x` held.
#define KELMORIA_PT_GUARDED_BY(x) KELMORIA_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the listed ones.
#define KELMORIA_ACQUIRED_BEFORE(...) KELMORIA_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define KELMORIA_ACQUIRED_AFTER(...) KELMORIA_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// The caller holds (does not hold) the listed locks.
#define KELMORIA_REQUIRES(...) KELMORIA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KELMORIA_REQUIRES_SHARED(...) \
  KELMORIA_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define KELMORIA_EXCLUDES(...) KELMORIA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function takes (gives back) the listed locks, or the object's own
// when none is listed.
#define KELMORIA_ACQUIRE(...) KELMORIA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KELMORIA_ACQUIRE_SHARED(...) \
  KELMORIA_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define KELMORIA_RELEASE(...) KELMORIA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define KELMORIA_RELEASE_SHARED(...) \
  KELMORIA_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define KELMORIA_RELEASE_GENERIC(...) \
  KELMORIA_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the first argument (true).
#define KELMORIA_TRY_ACQUIRE(...) KELMORIA_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define KELMORIA_TRY_ACQUIRE_SHARED(...) \
  KELMORIA_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
// The function checks at run time that the lock is held (and dies if not);
// the analysis takes it as held after the call.
#define KELMORIA_ASSERT_CAPABILITY(x) KELMORIA_THREAD_ANNOTATION_(assert_capability(x))

// The function returns a reference to lock `x` (an accessor).
#define KELMORIA_RETURN_CAPABILITY(x) KELMORIA_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function; say why beside each use.
#define KELMORIA_NO_THREAD_SAFETY_ANALYSIS KELMORIA_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // KELMORIA_CORE_THREAD_ANNOTATIONS_H_
