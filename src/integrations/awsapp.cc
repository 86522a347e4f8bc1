#include "integrations/awsapp.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/duration.h"
#include "connectedapp/appmodel.h"
#include "connectedapp/read.h"

namespace qo::integrations {
namespace {

constexpr std::string_view kRolesClaim = "https://aws.amazon.com/roles";

Duration DurationOf(const google::protobuf::Duration& d) {
  return std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
}

std::map<std::string, std::string> FixedTexts(const cav1::ConnectedAppParams& params) {
  std::map<std::string, std::string> out;
  for (const cav1::Field& field : params.fields()) {
    if (!field.has_string_field()) continue;
    const auto& s = field.string_field();
    if (s.has_fixed()) {
      out[field.name()] = s.fixed().value();
    } else if (s.has_derived_text()) {
      out[field.name()] = s.derived_text().value();
    }
  }
  return out;
}

Result<DurationLimits> LimitsOf(const cav1::ConnectedAppParams& params,
                                std::string_view name) {
  for (const cav1::Field& field : params.fields()) {
    if (field.name() != name || !field.has_duration_field()) continue;
    const auto& d = field.duration_field();
    DurationLimits out;
    out.field = std::string(name);
    if (d.has_fixed()) {
      Duration fixed = DurationOf(d.fixed().value());
      out.min = out.max = out.fallback = fixed;
      out.fixed = true;
      return out;
    }
    const auto& m = d.modifiable();
    out.min = DurationOf(m.range().min());
    out.max = DurationOf(m.range().max());
    out.fallback = DurationOf(m.default_value().value());
    return out;
  }
  return Failf("the connected app has no session duration");
}

std::string ListOrNone(const std::vector<std::string>& keys) {
  if (keys.empty()) return "none";
  return fmt::format("{}", fmt::join(keys, ", "));
}

Status ReadSAML2(AWSApp& app) {
  Result<appmodel::App> read = connectedapp::ReadAppParams(appmodel::kProtocolSAML2, app.params);
  if (!read) {
    return Fail(Wrap(std::move(read).error(), "this SAML2 app is not one this version can use"));
  }
  if (read->GetMode() != appmodel::kModeAWSSAML2) {
    return Failf("the connected app is not an AWS app");
  }
  app.saml = true;
  std::map<std::string, std::string> texts = FixedTexts(*app.params);
  app.role_arn = texts["role_arn"];
  app.saml_provider_arn = texts["saml_provider_arn"];
  if (app.saml_provider_arn.empty()) {
    return Failf("the connected app has no SAML provider ARN");
  }
  QO_ASSIGN_OR_RETURN(app.duration, LimitsOf(*app.params, "session_duration"));
  return Ok();
}

Status ReadOIDC(AWSApp& app) {
  Result<appmodel::App> read = connectedapp::ReadAppParams(appmodel::kProtocolOIDC, app.params);
  if (!read) {
    return Fail(Wrap(std::move(read).error(), "this OIDC app is not one this version can use"));
  }
  if (read->GetMode() != appmodel::kModeAWSOIDC) {
    return Failf("the connected app is not an AWS app");
  }
  const auto& layout = app.params->oidc().layout();
  for (const auto& claim : layout.claims()) {
    if (claim.path_size() == 1 && claim.path(0) == kRolesClaim) {
      app.role_arn = appmodel::FixedText(*read, claim.value()).value_or("");
      break;
    }
  }
  QO_ASSIGN_OR_RETURN(app.duration,
                      LimitsOf(*app.params, layout.requested_client_duration().name()));
  return Ok();
}

}  // namespace

Result<AWSApp> ReadAWSApp(const issuance::Attested* attested) {
  auto params = std::make_shared<cav1::ConnectedAppParams>();
  QO_ASSIGN_OR_RETURN(std::string name,
                      issuance::ReadConnectedApp(attested, issuance::ConnectedAppTexts::kAws,
                                                 *params));
  AWSApp app;
  app.name = std::move(name);
  app.params = params;
  if (params->has_saml2()) {
    QO_TRY(ReadSAML2(app));
  } else if (params->has_oidc()) {
    QO_TRY(ReadOIDC(app));
  } else {
    return Failf("the connected app has no protocol");
  }
  if (app.role_arn.empty()) return Failf("the connected app has no role ARN");
  return app;
}

Status AWSApp::CheckDuration(Duration d) const {
  bool whole = d % std::chrono::minutes(1) == Duration::zero();
  if (whole && duration.min <= d && d <= duration.max) return Ok();
  return Failf("{} is outside this app's limits: whole minutes from {} to {}",
               FormatDuration(d), FormatDuration(duration.min), FormatDuration(duration.max));
}

Result<cav1::SignInAppInput> AWSApp::SignInInput(
    Duration d, const std::vector<std::string>& tags) const {
  cav1::SignInAppInput input;
  if (saml) {
    input.mutable_saml2();
  } else {
    input.mutable_oidc();
  }
  if (!duration.fixed) {
    QO_TRY(CheckDuration(d));
    cav1::FieldValue* value = input.add_values();
    value->set_name(duration.field);
    auto* v = value->mutable_duration_value()->mutable_value();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    v->set_seconds(secs.count());
    v->set_nanos(static_cast<int32_t>((d - secs).count()));
  }
  // The settable tags: modifiable string instances of "session_tag".
  std::vector<appmodel::Instance> settable;
  std::vector<std::string> keys;
  for (const appmodel::Instance& inst : appmodel::Instances(*params, "session_tag")) {
    if (inst.field == nullptr || !inst.field->has_string_field() ||
        !inst.field->string_field().has_modifiable()) {
      continue;
    }
    settable.push_back(inst);
    keys.push_back(inst.key);
  }
  std::vector<std::string> given;
  for (const std::string& arg : tags) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Failf("--tag {:?}: use key=value", arg);
    std::string key = arg.substr(0, eq);
    auto it = std::find_if(settable.begin(), settable.end(),
                           [&](const appmodel::Instance& i) { return i.key == key; });
    if (it == settable.end()) {
      return Failf("--tag {}: the app lets a sign-in set only {}", key, ListOrNone(keys));
    }
    if (std::find(given.begin(), given.end(), key) != given.end()) {
      return Failf("--tag {} is set twice", key);
    }
    given.push_back(key);
    cav1::FieldValue* value = input.add_values();
    value->set_name(it->field->name());
    value->mutable_string_value()->set_value(arg.substr(eq + 1));
  }
  for (const appmodel::Instance& inst : settable) {
    if (std::find(given.begin(), given.end(), inst.key) != given.end()) continue;
    if (!inst.field->string_field().modifiable().has_default_value()) {
      return Failf("--tag {}=<value> is required by this app", inst.key);
    }
  }
  return input;
}

}  // namespace qo::integrations
