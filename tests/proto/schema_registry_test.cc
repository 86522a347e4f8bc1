#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "qo_proto/schema_files.h"

namespace {

TEST(SchemaRegistry, EverySchemaFileResolvesByName) {
  const auto* pool = ::qo::proto::Pool();
  ASSERT_FALSE(qo::proto::SchemaFiles().empty());
  for (std::string_view name : qo::proto::SchemaFiles()) {
    EXPECT_NE(pool->FindFileByName(std::string(name)), nullptr) << name;
  }
}

// Every message of every schema file is found by its full name and has its
// generated class (so dynamic requests and Any values resolve).
void ExpectResolves(const google::protobuf::DescriptorPool* pool,
                    const google::protobuf::Descriptor* message, int* count) {
  ++*count;
  EXPECT_EQ(pool->FindMessageTypeByName(message->full_name()), message);
  EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                message),
            nullptr)
      << message->full_name();
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ExpectResolves(pool, message->nested_type(i), count);
  }
}

TEST(SchemaRegistry, EveryMessageResolvesByFullName) {
  const auto* pool = ::qo::proto::Pool();
  int messages = 0;
  for (std::string_view name : qo::proto::SchemaFiles()) {
    const google::protobuf::FileDescriptor* file =
        pool->FindFileByName(std::string(name));
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->message_type_count(); ++i) {
      ExpectResolves(pool, file->message_type(i), &messages);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_EQ(pool->FindEnumTypeByName(file->enum_type(i)->full_name()),
                file->enum_type(i));
    }
  }
  EXPECT_GT(messages, 1500);
}

TEST(SchemaRegistry, ListsTheWellKnownTypes) {
  bool has_timestamp = false;
  for (std::string_view name : qo::proto::SchemaFiles()) {
    has_timestamp |= name == "google/protobuf/timestamp.proto";
  }
  EXPECT_TRUE(has_timestamp);
}

}  // namespace
