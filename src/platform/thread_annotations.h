// Clang's thread-safety attributes, so -Wthread-safety can check which lock
// guards which field. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NUV_TSA(x) __attribute__((x))
#else
#define NUV_TSA(x)
#endif

#define NUV_CAPABILITY(x) NUV_TSA(capability(x))
#define NUV_SCOPED_CAPABILITY NUV_TSA(scoped_lockable)
#define NUV_GUARDED_BY(x) NUV_TSA(guarded_by(x))
#define NUV_PT_GUARDED_BY(x) NUV_TSA(pt_guarded_by(x))
#define NUV_ACQUIRE(...) NUV_TSA(acquire_capability(__VA_ARGS__))
#define NUV_RELEASE(...) NUV_TSA(release_capability(__VA_ARGS__))
#define NUV_REQUIRES(...) NUV_TSA(requires_capability(__VA_ARGS__))
#define NUV_EXCLUDES(...) NUV_TSA(locks_excluded(__VA_ARGS__))
#define NUV_ASSERT_CAPABILITY(x) NUV_TSA(assert_capability(x))
