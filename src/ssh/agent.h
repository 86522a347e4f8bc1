// The SSH agent protocol (draft-miller-ssh-agent): message numbers, the
// request and answer codec, the interface of an agent, the server loop that
// answers a connection with one, and a client of another agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace qo::ssh {

enum AgentMessage : uint8_t {
  kAgentFailure = 5,
  kAgentSuccess = 6,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
  kAddIdentity = 17,
  kRemoveIdentity = 18,
  kRemoveAllIdentities = 19,
  kLock = 22,
  kUnlock = 23,
  kAddIdConstrained = 25,
  kExtension = 27,
  kExtensionFailure = 28,
};

// Sign flags.
inline constexpr uint32_t kSignRsaSha256 = 2;
inline constexpr uint32_t kSignRsaSha512 = 4;

// Key constraints.
inline constexpr uint8_t kConstrainLifetime = 1;
inline constexpr uint8_t kConstrainConfirm = 2;
inline constexpr uint8_t kConstrainExtension = 255;

// An agent that does not offer the extension asked for; the server answers
// it with the plain failure reply.
inline constexpr Sentinel kErrExtensionUnsupported{
    "agent: extension unsupported"};
// The agent answered with a failure reply.
inline constexpr Sentinel kErrAgentFailure{"agent: failure"};

struct Identity {
  std::string blob;
  std::string comment;
};

// A key added by a client: the request as it came (message number and
// body), so it can be passed on byte for byte, and what was read of it.
struct AddedKey {
  std::string message;
  std::string key_type;
  std::string comment;
  uint32_t lifetime = 0;  // seconds; 0: none
  bool confirm = false;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// The operations of an agent with sign flags and extensions.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::vector<Identity>> List() = 0;
  // The signature blob.
  virtual Result<std::string> Sign(std::string_view key_blob,
                                   std::string_view data, uint32_t flags) = 0;
  virtual Status Add(const AddedKey& key) = 0;
  virtual Status Remove(std::string_view key_blob) = 0;
  virtual Status RemoveAll() = 0;
  virtual Status Lock(std::string_view passphrase) = 0;
  virtual Status Unlock(std::string_view passphrase) = 0;
  // The whole answer message (number first). kErrExtensionUnsupported when
  // the agent does not know the extension.
  virtual Result<std::string> Extension(std::string_view type,
                                        std::string_view contents) = 0;
};

// Reads an add request's body (after its number); `message` is the whole
// request. Malformed requests fail.
Result<AddedKey> ParseAddedKey(std::string_view message);

// The answer to one request message (number first) from `agent`.
std::string HandleRequest(Agent& agent, std::string_view message);

// A blocking message stream over a socket: every wait ends when `ctx` ends.
class AgentConn {
 public:
  AgentConn(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  // The next message; kErrEndOfStream when the peer closed between
  // messages. Longer than kMaxMessage, or empty: an error naming the
  // message `what` ("request", "answer").
  Result<std::string> ReadMessage(std::string_view what = "request");
  Status WriteMessage(std::string_view message);

 private:
  Status ReadFull(char* out, size_t size, bool* clean_eof);
  int fd_;
  Context ctx_;
};

inline constexpr Sentinel kErrEndOfStream{"EOF"};

// Answers requests on the connection with `agent` until reading or writing
// fails or the peer closes it; the peer closing between messages is
// kErrEndOfStream.
Status ServeAgent(int fd, const Context& ctx, Agent& agent);

// A client of an agent over a connected socket (not owned).
class AgentClient : public Agent {
 public:
  AgentClient(int fd, Context ctx) : conn_(fd, std::move(ctx)) {}
  Result<std::vector<Identity>> List() override;
  Result<std::string> Sign(std::string_view key_blob, std::string_view data,
                           uint32_t flags) override;
  Status Add(const AddedKey& key) override;
  Status Remove(std::string_view key_blob) override;
  Status RemoveAll() override;
  Status Lock(std::string_view passphrase) override;
  Status Unlock(std::string_view passphrase) override;
  Result<std::string> Extension(std::string_view type,
                                std::string_view contents) override;

  // One request and its answer.
  Result<std::string> Call(std::string_view request);

 private:
  Status Simple(std::string_view request);
  AgentConn conn_;
};

// Reads an identities answer (number first).
Result<std::vector<Identity>> ParseIdentities(std::string_view message);

}  // namespace qo::ssh
