// The connected-app model: a connected app's params read into an App (its
// kind, its decodable and undecodable fields, an index by name), and the
// questions the validator and the AWS and Azure sign-ins ask of an app.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"

namespace qo::appmodel {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

inline constexpr int kProtocolSAML2 = 1;
inline constexpr int kProtocolOIDC = 2;

enum Mode : int {
  kModeGenericSAML2 = 1,
  kModeAWSSAML2 = 2,
  kModeGenericOIDC = 3,
  kModeAWSOIDC = 4,
  kModeGCPOIDC = 5,
  kModeAzureOIDC = 6,
};

enum FieldType : int {
  kTypeString = 1,
  kTypeStringList = 2,
  kTypeDuration = 3,
  kTypeJSONObject = 4,
};

enum Source : int {
  kSourceFixed = 1,
  kSourceModifiable = 2,
  kSourceDerivedPerSignIn = 3,
  kSourceDerivedAtCreation = 4,
  kSourceRequester = 5,
  kSourceDerivedText = 6,
};

// AWS's SAML attribute prefix of session tags.
inline constexpr std::string_view kAWSPrincipalTagPrefix =
    "https://aws.amazon.com/SAML/Attributes/PrincipalTag:";
// AWS's claim of session tags in a web identity token.
inline constexpr std::string_view kAWSTagsClaim = "https://aws.amazon.com/tags";

// A read connected app. It owns its params: the field lists, the index and
// every Instance point into that one message, so copies and moves of an App
// stay valid.
class App {
 public:
  const cav1::ConnectedAppParams& Params() const { return *params_; }
  std::shared_ptr<const cav1::ConnectedAppParams> SharedParams() const {
    return params_;
  }
  Mode GetMode() const { return mode_; }
  // The fields this version cannot decode, in params order.
  const std::vector<const cav1::Field*>& Unknown() const { return unknown_; }
  // The decodable fields, in params order.
  const std::vector<const cav1::Field*>& Known() const { return known_; }
  // The decodable field of that name (a later one replaces an earlier one).
  const cav1::Field* Field(std::string_view name) const;

 private:
  friend App Build(int protocol,
                   std::shared_ptr<const cav1::ConnectedAppParams> params,
                   const std::vector<bool>* decodable);
  std::shared_ptr<const cav1::ConnectedAppParams> params_;
  Mode mode_ = kModeGenericSAML2;
  std::vector<const cav1::Field*> unknown_;
  std::vector<const cav1::Field*> known_;
  std::unordered_map<std::string_view, const cav1::Field*> by_name_;
};

// One instance of a repeatable field: the session-tag name or claim key it
// stands for, and its field.
struct Instance {
  std::string key;
  const cav1::Field* field = nullptr;
};

// Whether this version may read the params as that protocol at all.
Status CheckReadable(int protocol, const cav1::ConnectedAppParams& params);
// Unknown content as the reason error "connected_app_reason_unknown_parts".
Status RefuseUnknown(const google::protobuf::Message& message);
Result<App> Read(int protocol, cav1::ConnectedAppParams params);
Result<App> Read(int protocol,
                 std::shared_ptr<const cav1::ConnectedAppParams> params);

bool Decodable(const cav1::Field& field);

// Read's steps after CheckReadable, for a caller that has already checked
// the params and, when `decodable` is given, judged each field (in order).
App Build(int protocol, std::shared_ptr<const cav1::ConnectedAppParams> params,
          const std::vector<bool>* decodable);
std::optional<Source> SourceOf(const cav1::Field& field);
std::optional<std::string> FixedValue(const cav1::Field& field);
std::optional<FieldType> TypeOf(const cav1::Field& field);

// The text an expression yields from fixed values alone, looked up in the
// app's index; nullopt when any part is not fixed text or the expression is
// empty.
std::optional<std::string> FixedText(const App& app, const cav1::Expr& expr);
// The field an expression of exactly one field part names.
const cav1::Field* SingleField(const App& app, const cav1::Expr& expr);
// The field name of an expression of exactly one field part.
std::optional<std::string_view> SoleField(const cav1::Expr& expr);

// Whether `name` is `repeatable`, "_" and one or more decimal digits.
bool InstanceOf(std::string_view name, std::string_view repeatable);
// The key of a claim at this path.
std::string ClaimKey(const google::protobuf::RepeatedPtrField<std::string>& path);
// Field name to key, from the layout entries whose value is one field alone.
std::unordered_map<std::string, std::string> InstanceKeys(
    const cav1::ConnectedAppParams& params);
// The instances of a repeatable field that a layout entry uses alone.
std::vector<Instance> Instances(const cav1::ConnectedAppParams& params,
                                std::string_view repeatable);

// A fixed JSON object value as JSON, members in order (a later member of the
// same name replaces the value of an earlier one).
Json JSONObject(const cav1::JsonObjectValue& object);

std::string_view ModeName(Mode mode);
Mode OIDCMode(std::string_view audience);

// Declared refusals the validator raises.
const Error& ClaimNoPath();
const Error& PartNoKind();

}  // namespace qo::appmodel
