// The C library's broken-down time, spelled once for every platform: the
// POSIX reentrant calls and their Windows counterparts differ in name and
// argument order, and Windows keeps no UTC offset in std::tm.
#ifndef KELMORIA_CORE_CIVIL_TIME_H_
#define KELMORIA_CORE_CIVIL_TIME_H_

#include <cstdint>
#include <ctime>

namespace kelmoria::core {

// The UTC calendar fields of `t` computed here, for the instants the C
// library refuses (Windows converts none before 1970): the proleptic
// Gregorian calendar by days since the epoch, valid over all of time_t.
inline std::tm CivilUtcTm(std::time_t t) {
  const int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::tm tm{};
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem % 3600 / 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days into 400-year eras that start on 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_year = static_cast<int>(year - 1900);
  return tm;
}

inline std::tm UtcTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) tm = CivilUtcTm(t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

// The local time at `t`; `*utc_offset` receives its offset east of UTC in
// seconds (0, and UTC fields, where the system knows no local time).
inline std::tm LocalTm(std::time_t t, long* utc_offset) {
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) {
    // No local time before 1970: such an instant is given in UTC.
    *utc_offset = 0;
    return CivilUtcTm(t);
  }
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
