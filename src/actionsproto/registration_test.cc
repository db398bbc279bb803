// The program finds "actions.proto" in the generated pool at start, before
// any code names one of its messages; nothing in this file names one.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

TEST(ActionsSchemaRegistrationTest, FileIsInTheGeneratedPoolAtStart) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("actions.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "kelmoria.actions.v1");
  EXPECT_NE(file->FindMessageTypeByName("HostTransitionReceipt"), nullptr);
}

}  // namespace
