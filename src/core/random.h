// Injectable randomness for jitter, back-off and ids. The default source is
// a thread-safe generator seeded from the OS; SecureRandomBytes is for
// secrets and always reads the OS's cryptographic source.
#ifndef KELMORIA_CORE_RANDOM_H_
#define KELMORIA_CORE_RANDOM_H_

#include <cstdint>
#include <random>
#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace kelmoria::core {

class Random {
 public:
  virtual ~Random() = default;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, n); n must be > 0.
  uint64_t Uniform(uint64_t n);
  // Uniform in [0, 1).
  double Float64();
};

// Thread-safe pseudo-random source.
class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed);
  uint64_t Uint64() override KELMORIA_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::mt19937_64 gen_ KELMORIA_GUARDED_BY(mu_);
};

// The process-wide default source, seeded from the OS.
Random& DefaultRandom();

// `n` bytes from the OS's cryptographic random source.
Result<std::string> SecureRandomBytes(size_t n);

// `n` characters drawn uniformly from `alphabet` with the cryptographic source.
Result<std::string> SecureRandomString(size_t n, std::string_view alphabet);

// A random (version 4) UUID in canonical lower-case text
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b), from the
// cryptographic source; should the OS give no bytes, from DefaultRandom, as
// the C libraries' generators fall back too. Identifiers, never secrets.
std::string NewUuid();

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_RANDOM_H_
