// Connected-app params written in protobuf text format for the tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/reason.h"
#include "base/result.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"

namespace qo::testing {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

template <typename M = cav1::ConnectedAppParams>
M FromText(const std::string& text) {
  M message;
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) {
    ADD_FAILURE() << "bad text format: " << text;
  }
  return message;
}

// A SAML app with one HTTP-POST ACS and the given layout body.
inline std::string SAMLApp(const std::string& acs, const std::string& layout = "") {
  return R"(saml2 { binding { sp_metadata { entity_descriptor {
      sp_sso_descriptor { assertion_consumer_service { base {
        binding: "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"
        location: ")" + acs + R"(" } } } } } } layout { )" + layout + " } } ";
}

// An OIDC app with the given layout body.
inline std::string OIDCApp(const std::string& layout = "") {
  return "oidc { binding { issuer: \"i\" } layout { " + layout + " } } ";
}

// Whether a refusal's sentence shows that its template and its arguments
// disagree: a placeholder left unfilled, or arguments left over.
inline bool ArgumentsDisagree(const std::string& text) {
  return text.find("%s") != std::string::npos ||
         text.find("%!") != std::string::npos;
}

// The code of the outermost reason of a failure, "" for a success. Every
// refusal a test looks at this way must have filled its template exactly.
template <typename R>
std::string CodeOf(const R& result) {
  if (result) return "";
  EXPECT_FALSE(ArgumentsDisagree(result.error().Text())) << result.error().Text();
  const reason::Reason* r = reason::Of(result.error());
  return r ? r->code : "<plain>";
}
template <typename R>
std::vector<std::string> ArgsOf(const R& result) {
  if (result) return {};
  const reason::Reason* r = reason::Of(result.error());
  return r ? r->args : std::vector<std::string>{};
}
template <typename R>
std::string TextOf(const R& result) {
  return result ? "" : result.error().Text();
}

// An encoded fixture of tests/connectedapp/fixtures (built by protoc), read
// back; a change in text format is merged over it (repeated fields append,
// singular fields replace).
inline cav1::ConnectedAppParams BaseParams(const std::string& name,
                                        const std::string& change = "") {
  cav1::ConnectedAppParams params;
#ifdef QO_CAPP_FIXTURES
  std::string path = std::string(QO_CAPP_FIXTURES) + "/" + name + ".bin";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "no fixture " << path;
    return params;
  }
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
  std::fclose(file);
  if (!params.ParseFromString(bytes)) ADD_FAILURE() << "fixture " << path << " does not parse";
#else
  ADD_FAILURE() << "the fixtures' folder is not set";
#endif
  if (!change.empty()) params.MergeFrom(FromText(change));
  return params;
}

inline std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace qo::testing
