#include "connectedapp/protounknown.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace qo::protounknown {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;

// The fields of a message type that can hold unknown content (messages,
// maps, enums), in field-number order: scalars and strings never do, so the
// walk asks only about these.
using Plan = std::vector<const FieldDescriptor*>;
// Plans of the generated types, kept per thread (their descriptors live as
// long as the program; another pool's may be freed, so its plans are not
// kept).
using Plans = std::unordered_map<const Descriptor*, Plan>;

Plan MakePlan(const Descriptor& descriptor) {
  Plan plan;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor* field = descriptor.field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
        field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      plan.push_back(field);
    }
  }
  std::sort(plan.begin(), plan.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  return plan;
}

const Plan& PlanOf(const Descriptor& descriptor, Plans& plans, Plan& scratch) {
  // Only generated descriptors are kept, and they are never freed, so a
  // kept address always names the same type.
  if (auto it = plans.find(&descriptor); it != plans.end()) return it->second;
  if (descriptor.file()->pool() != DescriptorPool::generated_pool()) {
    scratch = MakePlan(descriptor);
    return scratch;
  }
  return plans.emplace(&descriptor, MakePlan(descriptor)).first->second;
}

Status RefuseMessage(const Message& message, const Descriptor& descriptor,
                     Plans& plans);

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
                   const FieldDescriptor& field, int index, Plans& plans) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RefuseMessage(index < 0
                               ? reflection.GetMessage(message, &field)
                               : reflection.GetRepeatedMessage(message, &field,
                                                               index),
                           *field.message_type(), plans);
    case FieldDescriptor::CPPTYPE_ENUM:
      return RefuseEnum(field,
                        index < 0 ? reflection.GetEnumValue(message, &field)
                                  : reflection.GetRepeatedEnumValue(
                                        message, &field, index));
    default:
      return Ok();
  }
}

// `descriptor` is the message's own (the field's type for a nested one).
Status RefuseMessage(const Message& message, const Descriptor& descriptor,
                     Plans& plans) {
  const Reflection& reflection = *message.GetReflection();
  QO_TRY(RefuseUnknown(descriptor, reflection.GetUnknownFields(message)));
  // The fields that are set, as a listing of them would give them. A type
  // with extension ranges is listed whole: set extensions count too.
  Plan own;
  const Plan* plan = &own;
  const bool listed = descriptor.extension_range_count() > 0;
  if (listed) {
    reflection.ListFields(message, &own);
  } else {
    plan = &PlanOf(descriptor, plans, own);
  }
  for (const FieldDescriptor* field : *plan) {
    if (field->is_map()) {
      // Entries are judged by their value; keys are scalars.
      const FieldDescriptor& value = *field->message_type()->map_value();
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        const Message& entry = reflection.GetRepeatedMessage(message, field, i);
        const Reflection& entry_reflection = *entry.GetReflection();
        if (!entry_reflection.HasField(entry, &value)) continue;
        QO_TRY(RefuseValue(entry, entry_reflection, value, -1, plans));
      }
    } else if (field->is_repeated()) {
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        QO_TRY(RefuseValue(message, reflection, *field, i, plans));
      }
    } else if (listed || reflection.HasField(message, field)) {
      QO_TRY(RefuseValue(message, reflection, *field, -1, plans));
    }
  }
  return Ok();
}

}  // namespace

Status Refuse(const Message& message) {
  thread_local Plans plans;
  return RefuseMessage(message, *message.GetDescriptor(), plans);
}

}  // namespace qo::protounknown
