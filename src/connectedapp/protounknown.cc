#include "connectedapp/protounknown.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <deque>
#include <vector>

#include <fmt/format.h>

namespace qo::protounknown {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

// The set fields of each message on the walk's path, by depth: the lists
// are reused, so the walk allocates only as deep as the tree goes (a deque
// keeps each list in place while deeper ones are added).
using Scratch = std::deque<std::vector<const FieldDescriptor*>>;

Status RefuseMessage(const Message& message, Scratch& scratch, size_t depth);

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
                   const FieldDescriptor& field, int index, Scratch& scratch,
                   size_t depth) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RefuseMessage(index < 0
                               ? reflection.GetMessage(message, &field)
                               : reflection.GetRepeatedMessage(message, &field,
                                                               index),
                           scratch, depth + 1);
    case FieldDescriptor::CPPTYPE_ENUM:
      return RefuseEnum(field,
                        index < 0 ? reflection.GetEnumValue(message, &field)
                                  : reflection.GetRepeatedEnumValue(
                                        message, &field, index));
    default:
      return Ok();
  }
}

Status RefuseMessage(const Message& message, Scratch& scratch, size_t depth) {
  const Descriptor& descriptor = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  QO_TRY(RefuseUnknown(descriptor, reflection.GetUnknownFields(message)));
  if (scratch.size() <= depth) scratch.resize(depth + 1);
  std::vector<const FieldDescriptor*>& fields = scratch[depth];
  fields.clear();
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
        QO_TRY(RefuseValue(entry, entry_reflection, value, -1, scratch, depth));
      }
    } else if (field->is_repeated()) {
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        QO_TRY(RefuseValue(message, reflection, *field, i, scratch, depth));
      }
    } else {
      QO_TRY(RefuseValue(message, reflection, *field, -1, scratch, depth));
    }
  }
  return Ok();
}

}  // namespace

Status Refuse(const Message& message) {
  // Kept per thread: a walk is never nested in another on the same thread.
  thread_local Scratch scratch;
  return RefuseMessage(message, scratch, 0);
}

}  // namespace qo::protounknown
