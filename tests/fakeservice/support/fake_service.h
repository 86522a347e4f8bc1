// Starts the local fake of the service (tests/fakeservice/main.mjs) for a
// test program, drives its controls and reads its call log.
//
//   qo::testing::FakeService fake;      // started; stopped by the destructor
//   http client with fake.ca_file() at fake.url()
//   fake.Control("POST", "/reset");
//   nlohmann::json calls = fake.Calls("/quellora.orgsvc.v1.OrgService/*");
//
// Failures throw std::runtime_error with what went wrong, so a test that
// cannot reach the fake fails (it never skips).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qo::testing {

class FakeService {
 public:
  // Starts the fake with these extra flags (such as "--approve-sign-ins").
  explicit FakeService(std::vector<std::string> flags = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:PORT", the service's base URL.
  const std::string& url() const { return url_; }
  // "http://127.0.0.1:PORT", the plain port (stand-ins of outside parties).
  const std::string& plain_url() const { return plain_url_; }
  // The fake's CA certificate, readable by every account (also the one
  // that runs qo in end-to-end tests).
  const std::string& ca_file() const { return ca_file_; }
  // The folder the fake keeps its files in (removed by Stop).
  const std::string& dir() const { return dir_; }

  // A control call: `path` under /_control ("/reset", "/fail"), the body as
  // JSON; gives the answer's JSON, or throws when the answer is not 200.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  // The call log, all of it or of one path ("/a/b", or a prefix "/a/*").
  nlohmann::json Calls(const std::string& path = "");

  // Stops the fake and removes its folder; the destructor calls it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_, plain_url_, ca_file_, dir_;
  std::string host_;
  int plain_port_ = 0;
};

// Percent-encodes a query value.
std::string QueryEscape(const std::string& s);

}  // namespace qo::testing
