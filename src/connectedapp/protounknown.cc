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
// walk asks only about these. A kept plan also keeps, field by field, the
// plan of the field's message type once met.
struct Plan {
  std::vector<const FieldDescriptor*> fields;
  mutable std::vector<const Plan*> children;
  bool kept = false;
};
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
      plan.fields.push_back(field);
    }
  }
  std::sort(plan.fields.begin(), plan.fields.end(),
            [](const FieldDescriptor* a, const FieldDescriptor* b) {
              return a->number() < b->number();
            });
  plan.children.assign(plan.fields.size(), nullptr);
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
  Plan& plan = plans.emplace(&descriptor, MakePlan(descriptor)).first->second;
  plan.kept = true;
  return plan;
}

Status RefuseMessage(const Message& message, const Descriptor& descriptor,
                     const Plan* plan, Plans& plans);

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
// `child` is the plan of a message field's type when known.
Status RefuseValue(const Message& message, const Reflection& reflection,
                   const FieldDescriptor& field, int index, const Plan* child,
                   Plans& plans) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return RefuseMessage(index < 0
                               ? reflection.GetMessage(message, &field)
                               : reflection.GetRepeatedMessage(message, &field,
                                                               index),
                           *field.message_type(), child, plans);
    case FieldDescriptor::CPPTYPE_ENUM:
      return RefuseEnum(field,
                        index < 0 ? reflection.GetEnumValue(message, &field)
                                  : reflection.GetRepeatedEnumValue(
                                        message, &field, index));
    default:
      return Ok();
  }
}

// `descriptor` is the message's own (the field's type for a nested one);
// `plan` its plan when known.
Status RefuseMessage(const Message& message, const Descriptor& descriptor,
                     const Plan* plan, Plans& plans) {
  const Reflection& reflection = *message.GetReflection();
  QO_TRY(RefuseUnknown(descriptor, reflection.GetUnknownFields(message)));
  // The fields that are set, as a listing of them would give them. A type
  // with extension ranges is listed whole: set extensions count too.
  Plan own;
  const bool listed = descriptor.extension_range_count() > 0;
  if (listed) {
    reflection.ListFields(message, &own.fields);
    own.children.assign(own.fields.size(), nullptr);
    plan = &own;
  } else if (plan == nullptr) {
    plan = &PlanOf(descriptor, plans, own);
  }
  for (size_t k = 0; k < plan->fields.size(); ++k) {
    const FieldDescriptor* field = plan->fields[k];
    const Plan* child = plan->children[k];
    if (child == nullptr && plan->kept &&
        field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_map()) {
      Plan unused;
      const Plan& found = PlanOf(*field->message_type(), plans, unused);
      if (found.kept) plan->children[k] = child = &found;
    }
    if (field->is_map()) {
      // Entries are judged by their value; keys are scalars.
      const FieldDescriptor& value = *field->message_type()->map_value();
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        const Message& entry = reflection.GetRepeatedMessage(message, field, i);
        const Reflection& entry_reflection = *entry.GetReflection();
        if (!entry_reflection.HasField(entry, &value)) continue;
        QO_TRY(RefuseValue(entry, entry_reflection, value, -1, nullptr, plans));
      }
    } else if (field->is_repeated()) {
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        QO_TRY(RefuseValue(message, reflection, *field, i, child, plans));
      }
    } else if (listed || reflection.HasField(message, field)) {
      QO_TRY(RefuseValue(message, reflection, *field, -1, child, plans));
    }
  }
  return Ok();
}

}  // namespace

Status Refuse(const Message& message) {
  thread_local Plans plans;
  return RefuseMessage(message, *message.GetDescriptor(), nullptr, plans);
}

}  // namespace qo::protounknown
