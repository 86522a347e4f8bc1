#include "proto/support/schema.h"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "qo_proto/schema_files.h"

namespace qo::prototest {
namespace {

namespace pb = google::protobuf;

const pb::DescriptorPool& Pool() { return *::qo::proto::Pool(); }

void CountMessage(const pb::Descriptor* message, Counts& counts) {
  ++counts.messages;
  counts.enums += message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CountMessage(message->nested_type(i), counts);
  }
}

std::string TypeOf(const pb::FieldDescriptor* field) {
  switch (field->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return field->message_type()->full_name();
    case pb::FieldDescriptor::TYPE_ENUM:
      return field->enum_type()->full_name();
    default:
      return field->type_name();
  }
}

bool NoOptions(const pb::Message& options) {
  return options.ByteSizeLong() == 0;
}

void ExpectPlainMessage(const pb::Descriptor* message) {
  // A map's entry message carries the option that protoc gives every one.
  pb::MessageOptions options = message->options();
  options.clear_map_entry();
  EXPECT_TRUE(NoOptions(options)) << message->full_name();
  for (int i = 0; i < message->field_count(); ++i) {
    EXPECT_TRUE(NoOptions(message->field(i)->options()))
        << message->field(i)->full_name();
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    EXPECT_TRUE(NoOptions(message->enum_type(i)->options()));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) {
    ExpectPlainMessage(message->nested_type(i));
  }
}

}  // namespace

std::vector<std::string> FilesOf(std::string_view package) {
  std::vector<std::string> files;
  for (std::string_view name : qo::proto::SchemaFiles()) {
    const pb::FileDescriptor* file = Pool().FindFileByName(std::string(name));
    if (file != nullptr && file->package() == package) {
      files.emplace_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

Counts CountPackage(std::string_view package) {
  Counts counts;
  for (const std::string& name : FilesOf(package)) {
    const pb::FileDescriptor* file = Pool().FindFileByName(name);
    ++counts.files;
    counts.enums += file->enum_type_count();
    counts.services += file->service_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      CountMessage(file->message_type(i), counts);
    }
  }
  return counts;
}

std::vector<std::string> Imports(std::string_view name) {
  std::vector<std::string> imports;
  const pb::FileDescriptor* file = Pool().FindFileByName(std::string(name));
  if (file == nullptr) return {"<no such file>"};
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.push_back(file->dependency(i)->name());
  }
  return imports;
}

const pb::Descriptor* FindMessage(std::string_view full_name) {
  return Pool().FindMessageTypeByName(std::string(full_name));
}

const pb::EnumDescriptor* FindEnum(std::string_view full_name) {
  return Pool().FindEnumTypeByName(std::string(full_name));
}

std::string Shape(std::string_view full_name) {
  const pb::Descriptor* message = FindMessage(full_name);
  if (message == nullptr) return "<no such message>";
  std::string shape;
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    if (!shape.empty()) shape += "; ";
    if (field->is_repeated()) shape += "repeated ";
    if (field->has_optional_keyword()) shape += "optional ";
    shape += TypeOf(field) + " " + field->name() + "=" +
             std::to_string(field->number());
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    if (oneof != nullptr) shape += " oneof " + oneof->name();
  }
  std::string reserved;
  for (int i = 0; i < message->reserved_range_count(); ++i) {
    const auto* range = message->reserved_range(i);
    reserved += " " + std::to_string(range->start);
    if (range->end - 1 != range->start) {
      reserved += "-" + std::to_string(range->end - 1);
    }
  }
  for (int i = 0; i < message->reserved_name_count(); ++i) {
    reserved += " " + message->reserved_name(i);
  }
  if (!reserved.empty()) {
    if (!shape.empty()) shape += "; ";
    shape += "reserved" + reserved;
  }
  return shape;
}

std::string EnumShape(std::string_view full_name) {
  const pb::EnumDescriptor* enumeration = FindEnum(full_name);
  if (enumeration == nullptr) return "<no such enum>";
  std::string shape;
  for (int i = 0; i < enumeration->value_count(); ++i) {
    if (!shape.empty()) shape += " ";
    shape += enumeration->value(i)->name() + "=" +
             std::to_string(enumeration->value(i)->number());
  }
  return shape;
}

void ExpectPlainProto3(std::string_view package) {
  for (const std::string& name : FilesOf(package)) {
    const pb::FileDescriptor* file = Pool().FindFileByName(name);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    EXPECT_TRUE(NoOptions(file->options())) << name;
    for (int i = 0; i < file->message_type_count(); ++i) {
      ExpectPlainMessage(file->message_type(i));
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_TRUE(NoOptions(file->enum_type(i)->options()));
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const pb::ServiceDescriptor* service = file->service(i);
      EXPECT_TRUE(NoOptions(service->options()));
      for (int m = 0; m < service->method_count(); ++m) {
        pb::MethodOptions options = service->method(m)->options();
        options.clear_idempotency_level();
        EXPECT_TRUE(NoOptions(options)) << service->method(m)->full_name();
      }
    }
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  int nibble = -1;
  for (char c : hex) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = value;
    } else {
      bytes.push_back(static_cast<char>(nibble * 16 + value));
      nibble = -1;
    }
  }
  return bytes;
}

std::string Json(const pb::Message& message) {
  std::string json;
  auto status = pb::util::MessageToJsonString(message, &json);
  if (!status.ok()) return "<" + std::string(status.message()) + ">";
  return json;
}

}  // namespace qo::prototest
