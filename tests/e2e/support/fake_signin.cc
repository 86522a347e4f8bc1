#include "fake_signin.h"

#include <gtest/gtest.h>

#include <map>

namespace qo::testing {

void PrepareFakeSignIn(
    FakeService& fake,
    const std::function<QoResult(std::vector<std::string>)>& run) {
  fake.Control("POST", "/auth/user",
               {{"sub", kDevSubject},
                {"email", "dev@example.test"},
                {"user_qor", "qor:d:usr:u1"}});
  fake.Control("POST", "/auth/device", {{"interval", 1}, {"approve", true}});
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"server.url", fake.url()},
           {"server.ca_file", fake.ca_file()},
           {"server.env", "local"}}) {
    QoResult set = run({"config", "set", key, value});
    ASSERT_EQ(set.code, 0) << key << ": " << set.err;
  }
}

}  // namespace qo::testing
