#include "keys/orgtrust/errors.h"

#include <vector>

namespace qo::orgtrust {

Error Wrap2(const Sentinel& sentinel, Error cause) {
  std::string text(sentinel.text());
  text += ": ";
  text += cause.Text();
  // Both errors hang under one node, so that the sentinel and every mark of
  // the cause are found through it.
  return Error::WithCause(std::move(text),
                          Error::Join({Error::From(sentinel), std::move(cause)}));
}

Error WithSuffix(const Sentinel& sentinel, const std::string& suffix) {
  return Error::WithCause(std::string(sentinel.text()) + suffix,
                          Error::From(sentinel));
}

}  // namespace qo::orgtrust
