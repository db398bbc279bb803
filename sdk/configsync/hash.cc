/*
 * Turns a JSON document into a fixed-length digest: the text is parsed, written in canonical form
 * and only then hashed, so the result depends on the value and not on its notation.
 */
#include "sdk/configsync/hash.h"

#include <openssl/evp.h>

#include "jsontext/json.h"

namespace kelmoria::configsync {

std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so the byte 0xA8 becomes "a8".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

core::Result<std::string> ComputeHash(std::string_view document) {
  auto value = jsontext::ParseJson(document);
  if (!value)
    return core::Unexpected(core::Wrap(value.error(), "config document is not valid JSON"));
  auto canonical = jsontext::WriteCanonical(*value);
  if (!canonical) {
    return core::Unexpected(
        core::Wrap(canonical.error(), "config document cannot be canonicalized"));
  }
  return Sha256Hex(*canonical);
}

}  // namespace kelmoria::configsync
