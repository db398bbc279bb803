/*
 * Turns the public key that the build supplies as hexadecimal text into raw bytes.
 * RepoIndexPublicKey reports an empty setting with its own message and leaves the checks of length
 * and digits to DecodePublicKeyHex.
 */
#include "buildinfo/repo_index_key.h"

#ifndef KELMORIA_REPO_INDEX_PUBLIC_KEY
#error "KELMORIA_REPO_INDEX_PUBLIC_KEY must be defined by the build (empty for none)"
#endif

namespace kelmoria::buildinfo {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has a negative value, so callers can test for below zero.
  return -1;
}

}  // namespace

core::Result<std::string> DecodePublicKeyHex(std::string_view hex) {
  // This check also makes the length even, which keeps hex[i + 1] in range below.
  if (hex.size() != 64) {
    return core::Unexpected(
        core::Errorf("public key must be 64 hexadecimal digits, got {}", hex.size()));
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return core::Unexpected(core::Error("public key is not hexadecimal"));
    // "1f" gives 1 * 16 + 15 = 31; the largest pair, "ff", gives 255 and still fits one byte.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

core::Result<std::string> RepoIndexPublicKey() {
  std::string_view built = KELMORIA_REPO_INDEX_PUBLIC_KEY;
  if (built.empty()) {
    return core::Unexpected(
        core::Error("no repository index public key was built into this program "
                    "(build setting KELMORIA_REPO_INDEX_PUBLIC_KEY)"));
  }
  auto key = DecodePublicKeyHex(built);
  if (!key) {
    return core::Unexpected(
        core::Wrap(key.error(), "built-in repository index public key is invalid"));
  }
  return key;
}

}  // namespace kelmoria::buildinfo
