#include "actionsproto/receipt.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace kelmoria::actionsproto {

std::string EncodeReceipt(const v1::HostTransitionReceipt& receipt) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    receipt.SerializeToCodedStream(&coded);
    // The coded stream trims `out` to what was written when it goes.
  }
  return out;
}

}  // namespace kelmoria::actionsproto
