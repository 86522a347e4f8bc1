// Key listings and signatures through qo's agent front end beside
// OpenSSH's ssh-agent holding the same P-256 key and certificate, over the
// same client code, in one run. Needs ssh-agent, ssh-add and ssh-keygen.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "crypto/nist.h"
#include "daemon/localsock.h"
#include "frame/logging.h"
#include "ssh/agent.h"
#include "ssh/keyring.h"
#include "ssh/keys.h"
#include "ssh/signature.h"
#include "sshagent/server.h"

namespace {

namespace fs = std::filesystem;
using namespace qo;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ssh_agent_bench: %s\n", what);
    std::exit(1);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both agents, started once for the whole run.
struct Agents {
  std::string dir;
  std::string qo_socket, openssh_socket;
  std::string cert;
  std::shared_ptr<ssh::Keyring> ring;
  std::unique_ptr<sshagent::Server> server;
  localsock::Fd listener;
  Context ctx;
  CancelFunc stop;
  std::thread serving;
  pid_t openssh = -1;

  Agents() {
    char pattern[] = "/tmp/qo-agent-bench-XXXXXX";
    dir = mkdtemp(pattern);
    crypto::Pkey key =
        *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom());
    std::string key_path = dir + "/id";
    FILE* f = std::fopen(key_path.c_str(), "w");
    Must(f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) == 1,
         "writing the key");
    std::fclose(f);
    fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write);
    std::shared_ptr<ssh::Signer> signer = *ssh::NewPkeySigner(key);
    std::ofstream(key_path + ".pub") << ssh::AuthorizedKeyLine(signer->PublicBlob()) << "\n";
    std::string q = "'" + dir + "'";
    Must(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + q + "/ca && "
                      "ssh-keygen -q -s " + q + "/ca -I bench -n dev " + q + "/id.pub")
                         .c_str()) == 0,
         "ssh-keygen");
    cert = ssh::ParseAuthorizedKey(ReadFile(key_path + "-cert.pub"))->blob;

    qo_socket = dir + "/qo.sock";
    ring = std::make_shared<ssh::Keyring>(Clock::Real());
    Must(bool(ring->AddSigner(signer, cert, "qo bench", 0)), "keyring");
    server = std::make_unique<sshagent::Server>(ring, logging::Discard());
    server->SetSocket(qo_socket);
    listener = std::move(*localsock::Listen(qo_socket));
    std::tie(ctx, stop) = WithCancel(Context::Background());
    serving = std::thread([this] { (void)server->Serve(ctx, listener.get()); });

    openssh_socket = dir + "/openssh.sock";
    openssh = fork();
    if (openssh == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("ssh-agent", "ssh-agent", "-D", "-a", openssh_socket.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(openssh_socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ssh-add takes the certificate beside the key too.
    Must(std::system(("SSH_AUTH_SOCK='" + openssh_socket + "' ssh-add -q " + q +
                      "/id 2>/dev/null")
                         .c_str()) == 0,
         "ssh-add");
  }
  ~Agents() {
    stop();
    serving.join();
    kill(openssh, SIGTERM);
    waitpid(openssh, nullptr, 0);
    fs::remove_all(dir);
  }
};

// Destroyed at exit, which stops ssh-agent.
Agents& Shared() {
  static Agents agents;
  return agents;
}

struct Client {
  localsock::Fd fd;
  std::unique_ptr<ssh::AgentClient> agent;
  explicit Client(const std::string& socket) {
    fd = std::move(*localsock::Dial(Context::Background(), socket));
    agent = std::make_unique<ssh::AgentClient>(fd.get(), Context::Background());
  }
};

void List(benchmark::State& state, bool qo_agent) {
  Agents& a = Shared();
  Client c(qo_agent ? a.qo_socket : a.openssh_socket);
  for (auto _ : state) {
    Result<std::vector<ssh::Identity>> ids = c.agent->List();
    if (!ids || ids->empty()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(ids);
  }
}

void Sign(benchmark::State& state, bool qo_agent) {
  Agents& a = Shared();
  Client c(qo_agent ? a.qo_socket : a.openssh_socket);
  std::string data(64, 'd');
  for (auto _ : state) {
    Result<std::string> sig = c.agent->Sign(a.cert, data, 0);
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}

void QoList(benchmark::State& state) { List(state, true); }
void OpenSSHList(benchmark::State& state) { List(state, false); }
void QoSign(benchmark::State& state) { Sign(state, true); }
void OpenSSHSign(benchmark::State& state) { Sign(state, false); }

BENCHMARK(QoList);
BENCHMARK(OpenSSHList);
BENCHMARK(QoSign);
BENCHMARK(OpenSSHSign);

}  // namespace

BENCHMARK_MAIN();
