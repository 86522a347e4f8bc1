// A test suite that shares one fake of the service among its tests: started
// before the suite's first test, stopped after its last, and reset before
// each test with the fake's bearer check set as the suite asks and no proxy
// in the environment, so every test starts from the seed.
//
//   class MyTest : public qo::testing::SharedFakeTest {};
//   TEST_F(MyTest, X) { fake().Control("POST", "/records", ...); }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fakeservice/support/fake_service.h"

namespace qo::testing {

class SharedFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // Resets the fake; `check_bearer` false lets calls without a session in.
  static void ResetFake(bool check_bearer) {
    fake_->Control("POST", "/reset");
    fake_->Control("POST", "/auth", {{"check", check_bearer}});
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  static FakeService& fake() { return *fake_; }

  // Scripts the fake's next answer of `procedure` (the control "/script").
  static nlohmann::json Script(const std::string& procedure, nlohmann::json script) {
    script["procedure"] = procedure;
    return fake_->Control("POST", "/script", script);
  }

  inline static FakeService* fake_ = nullptr;
};

}  // namespace qo::testing
