// Many threads save, read, list, drop and sweep one Azure area while its
// sweep timer fires on the process's timer queue and hands the sweep to a
// task of its own, and the engine stops in the middle: every call returns,
// the lock order holds, nothing runs after the stop, and (under
// ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/timer_queue.h"
#include "engine/azure/area.h"
#include "engine/support/memstore.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::engine::azure {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;

std::string Released(int64_t exp) {
  auto segment = [](std::string_view json) {
    return Base64Encode(json, Base64Alphabet::kUrl, false);
  };
  ::quellora::enclaveservices::connectedapp::v1::SignInAppResult result;
  result.mutable_oidc()->set_token(
      segment(R"({"alg":"RS256"})") + "." +
      segment(fmt::format(R"({{"jti":"0123456789abcdef0123456789abcdef","exp":{},"aud":"api://AzureADTokenExchange"}})", exp)) +
      ".c2ln");
  return result.SerializeAsString();
}

tickets::Pending Ticket(std::string profile) {
  tickets::Pending t;
  t.account_id = "acc_1";
  t.account_name = "dev@example.test";
  t.vault_id = "vlt_1";
  t.azure = tickets::AzureAction{std::move(profile), "app_1", "tenant-1", "client-1"};
  return t;
}

TEST(AzureStress, SavesLivesDropsAndSweepsWhileTheTimerFiresAndTheEngineStops) {
  char tmpl[] = "/tmp/qo-azure-stress-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::atomic<int64_t> now{kNow};
  // `stopped` is what the engine reports (set just before the area's Stop);
  // `stop_returned` is set once Stop has returned, after which no hand-off
  // may happen. A task handed off before the stop may still start running
  // after it: that is allowed, so hand-offs are counted where they happen.
  std::atomic<bool> stopped{false}, stop_returned{false};
  std::atomic<int> fired{0}, after_stop{0};
  std::mutex tasks_mu;
  std::vector<std::jthread> tasks;

  Area::Options o;
  o.store = std::make_shared<testing::MemStore>();
  o.now = [&] { return Time(seconds(now.load())); };
  o.token_dir = root + "/azure";
  o.sleep = [](const Context&, Duration) { return Ok(); };
  o.stopped = [&] { return stopped.load(); };
  o.go = [&](std::function<void()> fn) {
    if (stop_returned.load()) ++after_stop;
    std::lock_guard lock(tasks_mu);
    tasks.emplace_back([&, fn = std::move(fn)] {
      ++fired;
      fn();
    });
  };
  // The real timer queue with the waits cut a thousand times, so that the
  // timer fires many times during the run.
  o.arm = [](Duration d, std::function<void()> fn) -> std::function<void()> {
    TimerQueue::Id id =
        TimerQueue::Global().At(std::chrono::steady_clock::now() + d / 1000, std::move(fn));
    return [id] { TimerQueue::Global().Cancel(id); };
  };
  auto area = std::make_shared<Area>(std::move(o));

  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> done{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string profile = "p" + std::to_string((t + i) % 4);
        switch ((t * 7 + i) % 6) {
          case 0:
          case 1:
            (void)area->Save(Context::Background(), Ticket(profile),
                             Released(now.load() + 1 + i % 3));
            break;
          case 2:
            (void)area->Live(profile);
            break;
          case 3:
            (void)area->Sessions();
            break;
          case 4:
            (void)area->Logout(i % 10 == 4 ? "" : profile);
            break;
          case 5:
            area->ExpireTokens();
            break;
        }
        if (t == 0 && i % 5 == 0) ++now;
      }
      ++done;
    });
  }
  // The engine stops while the others still work and timers fire.
  std::jthread stopper([&] {
    while (done.load() < kThreads / 2) std::this_thread::sleep_for(milliseconds(1));
    stopped = true;
    area->Stop();
    stop_returned = true;
  });
  workers.clear();
  stopper.join();
  // Tasks the timer handed off before the stop end; none is handed off
  // after it.
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(tasks_mu);
    ended.swap(tasks);
  }
  ended.clear();
  std::this_thread::sleep_for(milliseconds(50));
  {
    std::lock_guard lock(tasks_mu);
    EXPECT_TRUE(tasks.empty());
  }
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_GT(fired.load(), 0);
  // After the stop a sweep does nothing, and the area still answers.
  area->ExpireTokens();
  EXPECT_TRUE(area->Sessions());
  area.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qo::engine::azure
