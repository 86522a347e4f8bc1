// Edits of a fixture's params for the protocol-check tables: one change of
// a named base record per case.
#pragma once

#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "connectedapp/read.h"
#include "connectedapp/support/params.h"

namespace qo::testing {

using Params = cav1::ConnectedAppParams;
using Edit = std::function<void(Params&)>;

// Replaces the field of the same name (or appends it), from text format.
inline void PutField(Params& p, const std::string& text) {
  cav1::Field field = FromText<cav1::Field>(text);
  for (cav1::Field& f : *p.mutable_fields()) {
    if (f.name() == field.name()) {
      f = field;
      return;
    }
  }
  *p.add_fields() = field;
}

inline void DropField(Params& p, const std::string& name) {
  auto* fields = p.mutable_fields();
  for (int i = 0; i < fields->size(); ++i) {
    if (fields->Get(i).name() == name) {
      fields->DeleteSubrange(i, 1);
      return;
    }
  }
}

inline cav1::OIDCLayout& OIDC(Params& p) { return *p.mutable_oidc()->mutable_layout(); }
inline cav1::SAML2Layout& SAML(Params& p) { return *p.mutable_saml2()->mutable_layout(); }

inline void AddClaim(Params& p, const std::string& text) {
  *OIDC(p).add_claims() = FromText<cav1::OIDCClaimLayout>(text);
}
inline void AddAttribute(Params& p, const std::string& text) {
  *SAML(p).add_attributes() = FromText<cav1::SAML2AttributeLayout>(text);
}
inline void SetExpr(cav1::Expr* expr, const std::string& text) {
  *expr = FromText<cav1::Expr>(text);
}

// The attribute or claim entry whose name or first path element is `key`.
inline cav1::SAML2AttributeLayout* Attribute(Params& p, const std::string& name) {
  for (auto& a : *SAML(p).mutable_attributes()) {
    if (a.name() == name) return &a;
  }
  ADD_FAILURE() << "no attribute " << name;
  return SAML(p).add_attributes();
}
inline void DropAttribute(Params& p, const std::string& name) {
  auto* attributes = SAML(p).mutable_attributes();
  for (int i = 0; i < attributes->size(); ++i) {
    if (attributes->Get(i).name() == name) {
      attributes->DeleteSubrange(i, 1);
      return;
    }
  }
  ADD_FAILURE() << "no attribute " << name;
}
inline cav1::OIDCClaimLayout* ClaimAt(Params& p, const std::string& dotted) {
  for (auto& c : *OIDC(p).mutable_claims()) {
    std::string joined;
    for (const std::string& e : c.path()) joined += (joined.empty() ? "" : ".") + e;
    if (joined == dotted) return &c;
  }
  ADD_FAILURE() << "no claim " << dotted;
  return OIDC(p).add_claims();
}

// One case of a protocol-check table: a named base fixture, one change, and
// the refusal the reading gives ("" for a record that passes).
struct CheckCase {
  std::string name;
  std::string base;
  Edit edit;
  std::string code;
  std::optional<std::vector<std::string>> args = std::nullopt;
  std::string text = "";
};

inline void RunCheckCases(int protocol, const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = BaseParams(c.base);
    if (c.edit) c.edit(p);
    Result<appmodel::App> read = connectedapp::ReadAppParams(protocol, p);
    EXPECT_EQ(CodeOf(read), c.code) << TextOf(read);
    if (c.args) EXPECT_EQ(ArgsOf(read), *c.args);
    if (!c.text.empty()) EXPECT_EQ(TextOf(read), c.text);
  }
}

inline Edit Chain(std::vector<Edit> edits) {
  return [edits](Params& p) {
    for (const Edit& e : edits) e(p);
  };
}

}  // namespace qo::testing
