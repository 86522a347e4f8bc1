// A command test over the in-process road to a stand-in engine: the command
// runs as account "alice" in "prod", with its output and errors in strings,
// the built-in environments, an empty standard input and the clock at now_.
//
//   class StubEngine : public daemon::UnimplementedEngine { ... };
//   class MyCmdTest : public qo::testing::EngineRoadTest<StubEngine> {};
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/io.h"
#include "daemon/inprocess.h"
#include "frame/env.h"
#include "frame/invocation.h"

namespace qo::testing {

template <typename Engine>
class EngineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    road_.emplace(daemon::InProcess(engine_));
    sys_.out = out_;
    sys_.err = err_;
    sys_.in = std::make_shared<StringReader>("");
    sys_.envs = &env::Builtin();
    sys_.now = [this] { return now_; };
    inv_.sys = &sys_;
    inv_.env_flag = "prod";
    inv_.account = "alice";
    inv_.client = std::make_shared<daemon::Client>(road_->client);
  }
  void TearDown() override {
    inv_.client.reset();
    road_->close();
  }

  Engine engine_;
  std::optional<daemon::InProcessRoad> road_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  Time now_ = Clock::Real().Now();
  frame::System sys_;
  frame::Invocation inv_;
};

}  // namespace qo::testing
