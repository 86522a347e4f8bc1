// The sign-in result the fake released in one SignInConnectedApp call of its
// log (the call's "output_b64").
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::testing {

inline ::quellora::enclaveservices::connectedapp::v1::SignInAppResult Released(
    const nlohmann::json& call) {
  ::quellora::enclaveservices::connectedapp::v1::SignInAppResult result;
  std::string bytes = Base64Decode(call["output_b64"].get<std::string>()).value();
  EXPECT_TRUE(result.ParseFromString(bytes));
  return result;
}

}  // namespace qo::testing
