#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "qo_proto/schema_files.h"

namespace {

// The descriptor set that the build writes for outside tools holds exactly
// the schema linked into the program, each file as the generated pool has it.
TEST(SchemaSet, HoldsEveryLinkedFileAsThePoolHasIt) {
  std::ifstream in(QO_SCHEMA, std::ios::binary);
  ASSERT_TRUE(in) << QO_SCHEMA;
  std::stringstream bytes;
  bytes << in.rdbuf();
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(bytes.str()));

  std::set<std::string> in_set;
  const auto* pool = qo::proto::Pool();
  for (const auto& file : set.file()) {
    in_set.insert(file.name());
    const google::protobuf::FileDescriptor* linked = pool->FindFileByName(file.name());
    ASSERT_NE(linked, nullptr) << file.name();
    google::protobuf::FileDescriptorProto want;
    linked->CopyTo(&want);
    linked->CopyJsonNameTo(&want);
    google::protobuf::FileDescriptorProto got = file;
    got.clear_source_code_info();
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << file.name();
  }
  for (std::string_view name : qo::proto::SchemaFiles()) {
    std::string n(name);
    // The set carries only the well-known types that the schema imports.
    if (n.starts_with("google/protobuf/")) continue;
    EXPECT_TRUE(in_set.contains(n)) << n;
  }
}

}  // namespace
