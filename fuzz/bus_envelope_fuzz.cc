// A bus frame as a peer may send it: "<topic>\n<envelope>". Whatever
// decodes must encode again (unless a text is not UTF-8) and decode to the
// same envelope, in both encoders; the name rules must not fail on any text.
#include "bus/v1/envelope.h"
#include "fuzz/fuzz_util.h"

namespace {

using kelmoria::bus::v1::Envelope;

bool Same(const Envelope& a, const Envelope& b) {
  return a.source == b.source && a.timestamp == b.timestamp && a.metadata == b.metadata &&
         a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v1 = kelmoria::bus::v1;
  std::string_view frame = kelmoria::fuzz::AsText(data, size);

  auto parts = v1::SplitFrame(frame);
  if (parts) {
    (void)v1::ValidateTopic(parts->topic);
    (void)v1::ValidateExchangeName(parts->topic);
    (void)v1::ValidateMethod(parts->topic);
  }
  auto published = v1::ParseFrame(frame);
  if (!published) return 0;
  const Envelope& env = published->envelope;

  auto bytes = v1::MarshalEnvelope(env);
  if (!bytes) return 0;
  auto again = v1::DecodeEnvelope(*bytes);
  if (!again || !Same(env, *again)) kelmoria::fuzz::Fail("envelope round trip");

  std::string framed;
  auto err = v1::EncodeFrameInto(published->topic, env.source, env.timestamp, env.metadata,
                                 env.payload, [&](size_t n) {
                                   framed.resize(n);
                                   return framed.data();
                                 });
  if (err) return 0;
  // Without a topic the frame is the envelope alone, without the newline.
  if (published->topic.empty()) {
    auto alone = v1::DecodeEnvelope(framed);
    if (!alone || !Same(env, *alone)) kelmoria::fuzz::Fail("topic-less frame round trip");
    return 0;
  }
  auto reparsed = v1::ParseFrame(framed);
  if (!reparsed || reparsed->topic != published->topic || !Same(env, reparsed->envelope)) {
    kelmoria::fuzz::Fail("frame round trip");
  }
  return 0;
}
