// A stand-in HTTP/1.1 server on 127.0.0.1 that records every request as it
// arrived and answers each with one canned response, or holds the answer
// until the server is stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/http.h"

namespace qo::svctest {

struct SeenRequest {
  std::string request_line;  // "POST /path HTTP/1.1"
  http::Headers headers;
  std::string body;
};

struct CannedResponse {
  int status = 200;
  std::string content_type = "application/proto";
  std::string body;
  // Never answer: hold the connection until the server stops.
  bool hold = false;
};

class StubServer {
 public:
  explicit StubServer(CannedResponse answer);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  std::vector<SeenRequest> Seen();

 private:
  void Serve();
  void Handle(int fd);

  CannedResponse answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nobody listens.
int ClosedPort();

}  // namespace qo::svctest
