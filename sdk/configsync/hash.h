// The content hash of a configuration document, which both ends of
// configuration sync compute to tell whether a document differs from the
// state in force: the lower-case hexadecimal SHA-256 of the document's
// canonical JSON form (see jsontext::WriteCanonical). Documents that differ only in
// whitespace, member order, number notation or escapes hash alike.
#ifndef KELMORIA_SDK_CONFIGSYNC_HASH_H_
#define KELMORIA_SDK_CONFIGSYNC_HASH_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::configsync {

// 64 lower-case hexadecimal characters, or "config document is not valid
// JSON: <cause>" (empty input and trailing text included). Thread-safe.
core::Result<std::string> ComputeHash(std::string_view document);

// The lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace kelmoria::configsync

#endif  // KELMORIA_SDK_CONFIGSYNC_HASH_H_
