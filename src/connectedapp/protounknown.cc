#include "connectedapp/protounknown.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <fmt/format.h>

namespace qo::protounknown {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

Status RefuseMessage(const Message& message);

// The unknown bytes the decoder kept arrive already split into fields; a
// field whose bytes could not be read failed the decode itself.
Status RefuseUnknown(const Descriptor& descriptor,
                     const UnknownFieldSet& unknown) {
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (descriptor.IsReservedNumber(unknown.field(i).number())) continue;
    return Failf("{} holds fields this version does not know",
                 descriptor.full_name());
  }
  return Ok();
}

Status RefuseEnum(const FieldDescriptor& field, int number) {
  if (field.enum_type()->FindValueByNumber(number) != nullptr) return Ok();
  return Failf("{} holds an enum value this version does not know",
               field.full_name());
}

// One element (or the only value) of a field; index < 0 for a singular one.
Status RefuseValue(const Message& message, const Reflection& reflection,
                   const FieldDescriptor& field, int index) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RefuseMessage(index < 0
                               ? reflection.GetMessage(message, &field)
                               : reflection.GetRepeatedMessage(message, &field,
                                                               index));
    case FieldDescriptor::CPPTYPE_ENUM:
      return RefuseEnum(field,
                        index < 0 ? reflection.GetEnumValue(message, &field)
                                  : reflection.GetRepeatedEnumValue(
                                        message, &field, index));
    default:
      return Ok();
  }
}

Status RefuseMessage(const Message& message) {
  const Descriptor& descriptor = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  QO_TRY(RefuseUnknown(descriptor, reflection.GetUnknownFields(message)));
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->is_map()) {
      // Entries are judged by their value; keys are scalars.
      const FieldDescriptor& value = *field->message_type()->map_value();
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        const Message& entry = reflection.GetRepeatedMessage(message, field, i);
        const Reflection& entry_reflection = *entry.GetReflection();
        if (!entry_reflection.HasField(entry, &value)) continue;
        QO_TRY(RefuseValue(entry, entry_reflection, value, -1));
      }
    } else if (field->is_repeated()) {
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        QO_TRY(RefuseValue(message, reflection, *field, i));
      }
    } else {
      QO_TRY(RefuseValue(message, reflection, *field, -1));
    }
  }
  return Ok();
}

}  // namespace

Status Refuse(const Message& message) { return RefuseMessage(message); }

}  // namespace qo::protounknown
