// The loopback callback's handling of whatever a browser (or anything else
// on this computer) sends: never a crash, only the three answers, at most
// one exchange; and URL-encoded forms read back as they were written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/form.h"
#include "signin/flows/callback.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int redeemed = 0;
  qo::signin::Callback callback(
      "127.0.0.1:9", "state", "https://x/authn",
      [&](std::string_view code) -> qo::Result<qo::signin::Tokens> {
        Check(!code.empty());
        ++redeemed;
        return qo::signin::Tokens{};
      });
  // Each line is one request target.
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    qo::signin::Page page =
        callback.Serve("GET", input.substr(start, end - start), "127.0.0.1:9");
    Check(page.status == 200 || page.status == 400 || page.status == 404);
    start = end + 1;
  }
  Check(redeemed <= 1);

  qo::form::Values values = qo::form::ParseQuery(input);
  std::string encoded = qo::form::Encode(values);
  bool malformed = true;
  Check(qo::form::ParseQuery(encoded, &malformed) == values);
  Check(!malformed);
  return 0;
}
