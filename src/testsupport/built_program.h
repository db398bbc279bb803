// The path of a program the build made for a test or a benchmark (the test
// plugin, the agent, ...), handed in through an environment variable at run
// time: CTest sets it from the test's PROGRAMS (cmake/kelmoria.cmake),
// scripts/bench.sh for the benchmarks. A path built into the binary would
// differ in every clone and make each of its compiles miss the compiler
// cache. Reads the environment: call it while no other thread changes it.
#ifndef KELMORIA_TESTSUPPORT_BUILT_PROGRAM_H_
#define KELMORIA_TESTSUPPORT_BUILT_PROGRAM_H_

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace kelmoria::testsupport {

// The value of `variable` (KELMORIA_TEST_PLUGIN_EXE, KELMORIA_AGENT_EXE,
// ...). Throws std::runtime_error naming the variable when it is unset or
// empty, which fails the test, so that a binary run by hand says what to
// set.
inline std::string BuiltProgram(const std::string& variable) {
  const char* value = ::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(variable +
                             " is not set: it holds the path of a program of the build, which "
                             "ctest sets for a test and scripts/bench.sh for a benchmark; set it "
                             "to run this binary by hand (ctest -R <test> -V shows the value)");
  }
  return value;
}

}  // namespace kelmoria::testsupport

#endif  // KELMORIA_TESTSUPPORT_BUILT_PROGRAM_H_
