/*
 * Turns random words and bytes into bounded integers, fractions, text and UUIDs. The Random
 * helpers draw through the virtual Uint64, while the secure functions read the OS and return its
 * failures to the caller. NewUuid bridges the two, using the process-wide generator when the OS
 * read fails.
 */
#include "core/random.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelmoria::core {

uint64_t Random::Uniform(uint64_t n) {
  // Rejection sampling keeps the result unbiased for any n.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // For n = 10 the limit is UINT64_MAX - 5: the six highest values are redrawn, leaving every
  // remainder equally likely.
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return v % n;
}

// Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
// rounding never yields 1.
double Random::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

SeededRandom::SeededRandom(uint64_t seed) : gen_(seed) {}

uint64_t SeededRandom::Uint64() {
  MutexLock lock(mu_);
  return gen_();
}

Random& DefaultRandom() {
  static SeededRandom* r = [] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return new SeededRandom(seed);
  }();
  return *r;
}

#ifdef _WIN32
Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // ULONG has 32 bits, so a larger request is split into chunks of at most 1 GiB.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 30));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), chunk,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return Unexpected(
          Errorf("secure random source failed: status {:#x}", static_cast<uint32_t>(status)));
    }
    got += chunk;
  }
  return out;
}
#else
Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("secure random source failed: {}", std::strerror(errno)));
    }
    // The call may return fewer bytes than asked; the loop fetches the rest.
    got += static_cast<size_t>(r);
  }
  return out;
}
#endif

Result<std::string> SecureRandomString(size_t n, std::string_view alphabet) {
  if (alphabet.empty()) return Unexpected(Error("empty alphabet"));
  std::string out;
  out.reserve(n);
  // Reject bytes past the largest multiple of the alphabet size: no bias.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    // Asks for spare bytes because some are rejected; if too few survive, another round tops up
    // the string.
    auto bytes = SecureRandomBytes(n * 2);
    if (!bytes) return Unexpected(bytes.error());
    for (unsigned char c : *bytes) {
      // With 62 characters the limit is 248, so each character owns exactly four byte values.
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string NewUuid() {
  auto secure = SecureRandomBytes(16);
  std::string raw;
  if (secure) {
    raw = std::move(*secure);
  } else {
    for (int i = 0; i < 2; ++i) {
      const uint64_t v = DefaultRandom().Uint64();
      // Two words of eight bytes fill all 16, which the indexing below relies on.
      for (int b = 0; b < 8; ++b) raw.push_back(static_cast<char>(v >> (8 * b)));
    }
  }
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Unsigned, so that the shift cannot produce a negative index into kHex.
    const auto byte = static_cast<unsigned char>(raw[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace kelmoria::core
