#pragma once
// Clang's thread-safety attributes under short names. The clang check build (-Wthread-safety)
// proves at compile time that every guarded field is touched only with its lock held; other
// compilers see nothing.

#if defined(__clang__)
#define QM_TSA(x) __attribute__((x))
#else
#define QM_TSA(x)
#endif

#define QM_CAPABILITY(name) QM_TSA(capability(name))
#define QM_SCOPED_CAPABILITY QM_TSA(scoped_lockable)
#define QM_GUARDED_BY(m) QM_TSA(guarded_by(m))
#define QM_PT_GUARDED_BY(m) QM_TSA(pt_guarded_by(m))
#define QM_ACQUIRE(...) QM_TSA(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_TSA(release_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_TSA(try_acquire_capability(__VA_ARGS__))
#define QM_REQUIRES(...) QM_TSA(requires_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_TSA(locks_excluded(__VA_ARGS__))
#define QM_RETURN_CAPABILITY(m) QM_TSA(lock_returned(m))
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_TSA(no_thread_safety_analysis)
