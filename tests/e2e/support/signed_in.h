// A person signed in at a fresh local fake of the service by device code,
// qo-develop run in a temporary HOME and state folder; the daemon is stopped
// at the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "fake_signin.h"
#include "qo_run.h"

namespace qo::testing {

class SignedInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) {
      return Dev(std::move(args));
    });
    QoResult login = Dev({"auth", "login", "--device-code"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  // qo-develop in this person's folders; `extra` adds or replaces variables.
  QoResult Dev(std::vector<std::string> args,
               const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"HOME", home_.path()},
                                           {"USER", "dev"},
                                           {"QO_STATE_DIR", state_.path()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return RunQoDevelop(args, env);
  }

  FakeService fake_;
  TempDir home_;
  TempDir state_;
};

}  // namespace qo::testing
