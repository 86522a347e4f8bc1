#include "daemon/aside.h"

#include <google/protobuf/unknown_field_set.h>

#include "base/strings.h"

namespace qo::daemon {

void SetAside(google::protobuf::Message& answer,
              const std::vector<std::string>& files) {
  google::protobuf::UnknownFieldSet* fields =
      answer.GetReflection()->MutableUnknownFields(&answer);
  for (const std::string& file : files) {
    fields->AddLengthDelimited(kAsideField, file);
  }
}

std::vector<std::string> AsideOf(const google::protobuf::Message& answer) {
  const google::protobuf::UnknownFieldSet& fields =
      answer.GetReflection()->GetUnknownFields(answer);
  std::vector<std::string> files;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (field.number() == kAsideField &&
        field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      files.push_back(field.length_delimited());
    }
  }
  return files;
}

std::string AsideLine(std::string_view what,
                      const std::vector<std::string>& files) {
  if (files.empty()) return "";
  return fmt::format("qo left aside {} stored {} that do not open: {}",
                     files.size(), what, Join(files, ", "));
}

}  // namespace qo::daemon
