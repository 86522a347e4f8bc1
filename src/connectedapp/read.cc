#include "connectedapp/read.h"

#include "base/strings.h"
#include "connectedapp/fields.h"
#include "connectedapp/oidc.h"
#include "connectedapp/refusals.h"
#include "connectedapp/saml2.h"
#include "connectedapp/unicode_text.h"

#include <unordered_set>

namespace qo::connectedapp {
namespace {

constexpr Refusal kTemplateNameTooLong{
    "connected_app_reason_template_name_too_long",
    "the template name is over %s bytes"};
constexpr Refusal kTemplateNameUTF8{"connected_app_reason_template_name_utf8",
                                    "the template name is not valid UTF-8"};
constexpr Refusal kTitle{"connected_app_reason_title",
                         "the title is plain text of at most %s bytes"};
constexpr Refusal kTooManyFields{"connected_app_reason_too_many_fields",
                                 "a connected app has at most %s fields"};
constexpr Refusal kFieldTwice{"connected_app_reason_field_twice",
                              "field %s appears more than once"};
constexpr Refusal kTitleNamesOtherKind{
    "connected_app_reason_title_names_other_kind",
    "the title %s is the name of another kind of connected app"};

}  // namespace

Status CheckFieldNames(
    const google::protobuf::RepeatedPtrField<cav1::Field>& fields) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(static_cast<size_t>(fields.size()));
  for (const cav1::Field& field : fields) {
    if (!seen.insert(field.name()).second) {
      return Fail(kFieldTwice.Make({Quote(field.name())}));
    }
  }
  return Ok();
}

Status CheckTitleNamesNoOtherMode(std::string_view title, appmodel::Mode mode) {
  for (int m = appmodel::kModeGenericSAML2; m <= appmodel::kModeAzureOIDC; ++m) {
    if (m == mode) continue;
    if (unicodetext::EqualFold(title, appmodel::ModeName(appmodel::Mode(m)))) {
      return Fail(kTitleNamesOtherKind.Make({Quote(title)}));
    }
  }
  return Ok();
}

Result<appmodel::App> ReadAppParams(int protocol,
                                    cav1::ConnectedAppParams params) {
  return ReadAppParams(protocol, std::make_shared<const cav1::ConnectedAppParams>(
                                     std::move(params)));
}

Result<appmodel::App> ReadAppParams(
    int protocol, std::shared_ptr<const cav1::ConnectedAppParams> params) {
  const cav1::ConnectedAppParams& p = *params;
  QO_TRY(appmodel::CheckReadable(protocol, p));
  if (p.template_().size() > kMaxTemplateNameBytes) {
    return Fail(kTemplateNameTooLong.Make({std::to_string(kMaxTemplateNameBytes)}));
  }
  if (!IsValidUtf8(p.template_())) return Fail(kTemplateNameUTF8.Make());
  if (p.title().size() > kMaxTitleBytes || !PlainText(p.title())) {
    return Fail(kTitle.Make({std::to_string(kMaxTitleBytes)}));
  }
  if (p.fields_size() > kMaxFields) {
    return Fail(kTooManyFields.Make({std::to_string(kMaxFields)}));
  }
  QO_TRY(CheckFieldNames(p.fields()));
  std::vector<bool> decodable;
  decodable.reserve(static_cast<size_t>(p.fields_size()));
  for (const cav1::Field& field : p.fields()) {
    decodable.push_back(appmodel::Decodable(field));
    if (decodable.back()) {
      QO_TRY(CheckField(field));
    } else {
      QO_TRY(CheckNameAndLabel(field));
    }
  }
  appmodel::App app =
      appmodel::Build(protocol, std::move(params), &decodable);
  if (protocol == appmodel::kProtocolSAML2) {
    QO_TRY(CheckSAML2(app));
  } else {
    QO_TRY(CheckOIDC(app));
  }
  QO_TRY(CheckTitleNamesNoOtherMode(app.Params().title(), app.GetMode()));
  return app;
}

}  // namespace qo::connectedapp
