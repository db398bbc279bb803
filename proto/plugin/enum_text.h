// Text form of a plugin protocol enum value, as printed in log lines and
// error texts: the value's name, or its decimal number when the value has no
// name (enums are open, so a peer may send any number). The generated
// *_Name() functions give an empty text for an unnamed value instead.
// Thread-safe.
#ifndef KELMORIA_PROTO_PLUGIN_ENUM_TEXT_H_
#define KELMORIA_PROTO_PLUGIN_ENUM_TEXT_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace kelmoria::plugin {

template <typename E>
std::string EnumText(E value) {
  static_assert(google::protobuf::is_proto_enum<E>::value,
                "EnumText takes a generated protocol enum");
  const google::protobuf::EnumValueDescriptor* named =
      google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(value));
  if (named != nullptr) return named->name();
  return std::to_string(static_cast<int>(value));
}

}  // namespace kelmoria::plugin

#endif  // KELMORIA_PROTO_PLUGIN_ENUM_TEXT_H_
