#include "fakeservice/support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace qo::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("fake service: " + what); }

// Reads one line from fd within the time given.
std::string ReadLine(int fd, std::chrono::milliseconds within) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) Fail("no start line within " + std::to_string(within.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r == 0) Fail("it exited before its start line (is Node.js installed? run scripts/setup)");
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("reading its start line: ") + strerror(errno));
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) Fail("no port in " + url);
  return std::stoi(url.substr(colon + 1));
}

std::string Dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) Fail("a chunked answer ends early");
    size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) return out;
    if (at + n > body.size()) Fail("a chunked answer ends early");
    out.append(body, at, n);
    at += n + 2;
  }
}

}  // namespace

std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

FakeService::FakeService(std::vector<std::string> flags) {
  char tmpl[] = "/tmp/qo-fake-XXXXXX";
  if (!mkdtemp(tmpl)) Fail(std::string("mkdtemp: ") + strerror(errno));
  dir_ = tmpl;
  // The account that runs qo in end-to-end tests reads the CA file here.
  chmod(dir_.c_str(), 0755);

  std::vector<std::string> args = {"node", std::string(QO_SOURCE_DIR) + "/tests/fakeservice/main.mjs",
                                   "--descriptors", QO_SCHEMA, "--dir", dir_};
  for (auto& f : flags) args.push_back(f);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    Stop();
    Fail(std::string("starting node: ") + strerror(rc) + " (is Node.js installed? run scripts/setup)");
  }
  std::string line;
  try {
    line = ReadLine(out[0], std::chrono::seconds(60));
  } catch (...) {
    close(out[0]);
    Stop();
    throw;
  }
  close(out[0]);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains("url")) {
    Stop();
    Fail("unexpected start line: " + line);
  }
  url_ = j["url"];
  plain_url_ = j["plain_url"];
  ca_file_ = j["ca_file"];
  plain_port_ = PortOf(plain_url_);
}

FakeService::~FakeService() { Stop(); }

void FakeService::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

nlohmann::json FakeService::Control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) {
  std::string payload = method == "GET" ? "" : body.dump();
  std::string request = method + " /_control" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::string("socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(plain_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    Fail("connecting to its control port: " + std::string(strerror(e)));
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      Fail("sending a control call");
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) Fail(method + " " + path + ": no answer");
  std::string head = answer.substr(0, head_end);
  std::string content = answer.substr(head_end + 4);
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) content = Dechunk(content);
  int status = std::stoi(head.substr(head.find(' ') + 1, 3));
  if (status != 200) Fail(method + " " + path + " answered " + std::to_string(status) + ": " + content);
  if (content.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(content);
}

nlohmann::json FakeService::Calls(const std::string& path) {
  return Control("GET", path.empty() ? "/calls" : "/calls?path=" + QueryEscape(path));
}

}  // namespace qo::testing
