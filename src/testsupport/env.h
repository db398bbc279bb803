// Setting and clearing environment variables in tests, in one form for both
// builds (Windows has no setenv). Not thread-safe: call it while no other
// thread reads the environment, as the C library's calls require.
#ifndef KELMORIA_TESTSUPPORT_ENV_H_
#define KELMORIA_TESTSUPPORT_ENV_H_

#include <stdlib.h>

#include <string>

namespace kelmoria::testsupport {

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// An empty value removes the variable on Windows.
inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_ENV_H_
