// The unknown-content walk asks only about the fields that can hold
// unknown content; over the catalogue's records, with unknown fields and
// enum values planted anywhere, it names what a walk over every set field
// (as protobuf lists them) names first.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connectedapp/protounknown.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"

namespace qo::protounknown {
namespace {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Every set field, in the order protobuf lists them.
std::string Listed(const Message& message) {
  const auto& descriptor = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  const auto& unknown = reflection.GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (!descriptor.IsReservedNumber(unknown.field(i).number())) {
      return fmt::format("{} holds fields this version does not know", descriptor.full_name());
    }
  }
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      std::string found;
      if (field->is_map()) {
        const Message& entry = reflection.GetRepeatedMessage(message, field, i);
        const FieldDescriptor* value = field->message_type()->map_value();
        if (entry.GetReflection()->HasField(entry, value) &&
            value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          found = Listed(entry.GetReflection()->GetMessage(entry, value));
        }
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        found = Listed(field->is_repeated() ? reflection.GetRepeatedMessage(message, field, i)
                                            : reflection.GetMessage(message, field));
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        int value = field->is_repeated() ? reflection.GetRepeatedEnumValue(message, field, i)
                                         : reflection.GetEnumValue(message, field);
        if (field->enum_type()->FindValueByNumber(value) == nullptr) {
          found = fmt::format("{} holds an enum value this version does not know",
                              field->full_name());
        }
      }
      if (!found.empty()) return found;
    }
  }
  return {};
}

std::string Walked(const Message& message) {
  Status refused = Refuse(message);
  return refused ? std::string() : refused.error().Text();
}

// Every message inside `message`, itself first, and its enum fields.
void Collect(Message* message, std::vector<Message*>& messages,
             std::vector<std::pair<Message*, const FieldDescriptor*>>& enums) {
  messages.push_back(message);
  const Reflection& reflection = *message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && !field->is_repeated()) {
      enums.push_back({message, field});
    }
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(*message, field); ++i) {
        Collect(reflection.MutableRepeatedMessage(message, field, i), messages, enums);
      }
    } else {
      Collect(reflection.MutableMessage(message, field), messages, enums);
    }
  }
}

TEST(ProtoUnknownWalkTest, NamesWhatAWalkOverEverySetFieldNames) {
  std::mt19937 random(11);
  for (const char* name : {"generic_saml", "aws_saml", "generic_oidc", "aws_oidc", "gcp",
                           "azure", "maximal"}) {
    std::ifstream in(std::string(QO_CAPP_FIXTURES) + "/" + name + ".bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cav1::ConnectedAppParams original;
    ASSERT_TRUE(original.ParseFromString(bytes)) << name;
    EXPECT_EQ(Walked(original), "") << name;
    for (int round = 0; round < 40; ++round) {
      cav1::ConnectedAppParams params = original;
      std::vector<Message*> messages;
      std::vector<std::pair<Message*, const FieldDescriptor*>> enums;
      Collect(&params, messages, enums);
      // One to three plantings: unknown fields (some in a reserved number
      // where the type has one), or enum values no type declares.
      int plantings = 1 + static_cast<int>(random() % 3);
      for (int p = 0; p < plantings; ++p) {
        if (!enums.empty() && random() % 3 == 0) {
          auto [message, field] = enums[random() % enums.size()];
          message->GetReflection()->SetEnumValue(message, field, 4000 + static_cast<int>(random() % 9));
        } else {
          Message* message = messages[random() % messages.size()];
          message->GetReflection()->MutableUnknownFields(message)->AddVarint(
              900 + static_cast<int>(random() % 50), 1);
        }
      }
      // The whole record, and each field as the reading judges it alone.
      EXPECT_EQ(Walked(params), Listed(params)) << name << ", round " << round;
      for (const cav1::Field& field : params.fields()) {
        EXPECT_EQ(Walked(field), Listed(field)) << name << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace qo::protounknown
