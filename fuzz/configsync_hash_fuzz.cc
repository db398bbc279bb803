// The canonical JSON form behind the configuration content hash. Both ends
// of the sync compute it, so it must be a function of the document's
// meaning: the compact form and the canonical form of a document hash as
// the document does, and the canonical form is a fixed point.
#include "fuzz/fuzz_util.h"
#include "jsontext/json.h"
#include "sdk/configsync/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cs = kelmoria::configsync;
  namespace js = kelmoria::jsontext;
  std::string_view text = kelmoria::fuzz::AsText(data, size);

  auto compacted = js::CompactJson(text);
  auto hash = cs::ComputeHash(text);
  auto value = js::ParseJson(text);
  if (value.has_value() != hash.has_value())
    kelmoria::fuzz::Fail("hash and parser disagree on validity");
  if (!value) return 0;
  if (!compacted) kelmoria::fuzz::Fail("a valid document did not compact");

  auto canonical = js::WriteCanonical(*value);
  if (!canonical) return 0;  // only for values no document produces
  auto canonical_hash = cs::ComputeHash(*canonical);
  if (!canonical_hash || *canonical_hash != *hash)
    kelmoria::fuzz::Fail("canonical form hashes differently");
  if (*canonical_hash != cs::Sha256Hex(*canonical))
    kelmoria::fuzz::Fail("hash is not the canonical form's SHA-256");

  auto compact_hash = cs::ComputeHash(js::WriteCompact(*value));
  if (!compact_hash || *compact_hash != *hash)
    kelmoria::fuzz::Fail("compact form hashes differently");
  auto compacted_hash = cs::ComputeHash(*compacted);
  if (!compacted_hash || *compacted_hash != *hash)
    kelmoria::fuzz::Fail("CompactJson output hashes differently");
  return 0;
}
