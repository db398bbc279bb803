// How much slower this build runs than a plain one. A sanitizer build runs
// every test several times slower (ThreadSanitizer 5-15x), so a test's
// wall-clock bound that only matters when something is wrong (a stream
// deadline, a request time-out that held work must never reach, "stops well
// within N s") is multiplied by it. CTest's own time-outs use the same factor.
// In a plain build the factor is 1 and such a bound keeps its meaning.
#ifndef KELMORIA_TESTSUPPORT_TIME_FACTOR_H_
#define KELMORIA_TESTSUPPORT_TIME_FACTOR_H_

#include <chrono>

namespace kelmoria::testsupport {

// Whether this build runs under a sanitizer (whose allocator also takes
// malloc over).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

inline constexpr int kTimeFactor = kSanitizerBuild ? 6 : 1;

// `d` stretched by the build's factor.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeFactor;
}

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_TIME_FACTOR_H_
