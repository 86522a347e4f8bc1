#include "connectedapp/refusals.h"

#include "connectedapp/wif.h"

namespace qo::connectedapp {

Error FieldReason(std::string_view field, Error cause) {
  return reason::Wrap(std::move(cause), "connected_app_reason_field", "field %s",
                      {Quote(field)});
}

Error AttributeReason(std::string_view name, Error cause) {
  return reason::Wrap(std::move(cause), "connected_app_reason_attribute",
                      "attribute %s", {Quote(name)});
}

Error ClaimNotPlain(std::string_view name) {
  return reason::New(
      "connected_app_reason_claim_not_plain",
      "claim %s holds a control or invisible formatting character",
      {Quote(name)});
}

std::string Quote(std::string_view value) { return reason::Quote(value); }

bool PlainText(std::string_view text) { return wif::PlainText(text); }

}  // namespace qo::connectedapp
