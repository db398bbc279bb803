// The Ed25519 public key that verifies the repository index, built into
// the program: the CMake cache variable KELMORIA_REPO_INDEX_PUBLIC_KEY (64
// hexadecimal digits), paired with the repository's signing key. Held here
// only; nothing else spells it.
#ifndef KELMORIA_BUILDINFO_REPO_INDEX_KEY_H_
#define KELMORIA_BUILDINFO_REPO_INDEX_KEY_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::buildinfo {

// The raw 32-byte key; an error when the build has none (or a malformed
// one), so every index is refused.
core::Result<std::string> RepoIndexPublicKey();

// 64 hexadecimal digits (either case) as 32 raw bytes.
core::Result<std::string> DecodePublicKeyHex(std::string_view hex);

}  // namespace kelmoria::buildinfo

#endif  // KELMORIA_BUILDINFO_REPO_INDEX_KEY_H_
