// The C library's broken-down time, spelled once for every platform: the
// POSIX reentrant calls and their Windows counterparts differ in name and
// argument order, and Windows keeps no UTC offset in std::tm.
#ifndef KELMORIA_CORE_CIVIL_TIME_H_
#define KELMORIA_CORE_CIVIL_TIME_H_

#include <ctime>

namespace kelmoria::core {

inline std::tm UtcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

// The local time at `t`; `*utc_offset` receives its offset east of UTC in
// seconds.
inline std::tm LocalTm(std::time_t t, long* utc_offset) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
  std::tm as_utc = tm;
  *utc_offset = static_cast<long>(_mkgmtime(&as_utc) - t);
#else
  localtime_r(&t, &tm);
  *utc_offset = tm.tm_gmtoff;
#endif
  return tm;
}

// The instant a broken-down UTC time names (fields out of range roll over).
inline std::time_t TimeFromUtcTm(std::tm tm) {
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_CIVIL_TIME_H_
