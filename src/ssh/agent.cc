#include "ssh/agent.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/byte_reader.h"
#include "base/file.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

constexpr std::chrono::milliseconds kPollSlice{100};

// The peer closed the connection inside a message.
constexpr Sentinel kErrCutShort{"unexpected EOF"};

std::string Reply(uint8_t number) { return std::string(1, static_cast<char>(number)); }

// Skips the private fields of an add request of `type`; false for a type
// whose layout is not known here or a cut-short body.
bool SkipPrivateFields(std::string_view type, ByteReader& r) {
  std::string_view s;
  auto strings = [&r, &s](int n) {
    for (int i = 0; i < n; ++i) {
      if (!ReadString(r, &s)) return false;
    }
    return true;
  };
  if (type == kEd25519) return strings(2);
  if (type == kEcdsaP256 || type == kEcdsaP384 || type == kEcdsaP521) {
    return strings(3);
  }
  if (type == kRsa) return strings(6);
  if (type == "ssh-dss") return strings(5);
  std::string plain = KeyTypeOfCert(type);
  if (plain == kEd25519) return strings(3);
  if (plain == kEcdsaP256 || plain == kEcdsaP384 || plain == kEcdsaP521) {
    return strings(2);
  }
  if (plain == kRsa) return strings(5);
  if (plain == "ssh-dss") return strings(2);
  return false;
}

}  // namespace

Result<AddedKey> ParseAddedKey(std::string_view message) {
  AddedKey key;
  key.message = std::string(message);
  ByteReader r(message);
  uint8_t number = 0;
  std::string_view type, comment;
  if (!r.ReadU8(&number) || !ReadString(r, &type) || type.empty()) {
    return Failf("malformed add request");
  }
  key.key_type = std::string(type);
  // Keys of other layouts are passed on unread.
  if (!SkipPrivateFields(type, r)) return key;
  if (!ReadString(r, &comment)) return Failf("malformed add request");
  key.comment = std::string(comment);
  while (number == kAddIdConstrained && !r.Empty()) {
    uint8_t constraint = 0;
    r.ReadU8(&constraint);
    if (constraint == kConstrainLifetime) {
      if (!r.ReadU32(&key.lifetime)) return Failf("malformed key lifetime");
    } else if (constraint == kConstrainConfirm) {
      key.confirm = true;
    } else if (constraint == kConstrainExtension) {
      std::string_view name, data;
      if (!ReadString(r, &name) || !ReadString(r, &data)) {
        return Failf("malformed key constraint extension");
      }
      key.extensions.emplace_back(std::string(name), std::string(data));
    } else {
      return Failf("unknown key constraint {}", constraint);
    }
  }
  if (!r.Empty()) return Failf("malformed add request");
  return key;
}

std::string HandleRequest(Agent& agent, std::string_view message) {
  ByteReader r(message);
  uint8_t number = 0;
  if (!r.ReadU8(&number)) return Reply(kAgentFailure);
  auto status_reply = [](const Status& s) {
    return Reply(s ? kAgentSuccess : kAgentFailure);
  };
  switch (number) {
    case kRequestIdentities: {
      if (!r.Empty()) return Reply(kAgentFailure);
      Result<std::vector<Identity>> ids = agent.List();
      if (!ids) return Reply(kAgentFailure);
      Writer w;
      w.U8(kIdentitiesAnswer).U32(static_cast<uint32_t>(ids->size()));
      for (const Identity& id : *ids) w.String(id.blob).String(id.comment);
      return w.Take();
    }
    case kSignRequest: {
      std::string_view blob, data;
      uint32_t flags = 0;
      if (!ReadString(r, &blob) || !ReadString(r, &data) ||
          !r.ReadU32(&flags) || !r.Empty()) {
        return Reply(kAgentFailure);
      }
      Result<std::string> sig = agent.Sign(blob, data, flags);
      if (!sig) return Reply(kAgentFailure);
      return Writer().U8(kSignResponse).String(*sig).Take();
    }
    case kAddIdentity:
    case kAddIdConstrained: {
      Result<AddedKey> key = ParseAddedKey(message);
      if (!key) return Reply(kAgentFailure);
      return status_reply(agent.Add(*key));
    }
    case kRemoveIdentity: {
      std::string_view blob;
      if (!ReadString(r, &blob) || !r.Empty()) return Reply(kAgentFailure);
      return status_reply(agent.Remove(blob));
    }
    case kRemoveAllIdentities:
      if (!r.Empty()) return Reply(kAgentFailure);
      return status_reply(agent.RemoveAll());
    case kLock:
    case kUnlock: {
      std::string_view pass;
      if (!ReadString(r, &pass) || !r.Empty()) return Reply(kAgentFailure);
      return status_reply(number == kLock ? agent.Lock(pass)
                                          : agent.Unlock(pass));
    }
    case kExtension: {
      std::string_view type;
      if (!ReadString(r, &type)) return Reply(kAgentFailure);
      Result<std::string> answer = agent.Extension(type, r.Rest());
      if (answer && !answer->empty()) return std::move(*answer);
      if (!answer && Is(answer.error(), kErrExtensionUnsupported)) {
        return Reply(kAgentFailure);
      }
      return Reply(kExtensionFailure);
    }
    default:
      return Reply(kAgentFailure);
  }
}

Status AgentConn::ReadFull(char* out, size_t size, bool* clean_eof) {
  size_t got = 0;
  while (got < size) {
    if (std::optional<Error> done = ctx_.Err()) return Fail(*done);
    std::chrono::milliseconds slice = kPollSlice;
    if (std::optional<SteadyTime> deadline = ctx_.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0 && errno != EINTR) return Fail(Error::New(ErrnoText(errno)));
    if (n <= 0) continue;
    ssize_t read = ::recv(fd_, out + got, size - got, MSG_DONTWAIT);
    if (read < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET && got == 0 && clean_eof) {
        *clean_eof = true;
        return Fail(Error::From(kErrEndOfStream));
      }
      return Fail(Error::New(ErrnoText(errno)));
    }
    if (read == 0) {
      if (got == 0 && clean_eof) {
        *clean_eof = true;
        return Fail(Error::From(kErrEndOfStream));
      }
      return Fail(Error::From(kErrCutShort));
    }
    got += static_cast<size_t>(read);
  }
  return Ok();
}

Result<std::string> AgentConn::ReadMessage(std::string_view what) {
  char header[4];
  bool eof = false;
  QO_TRY(ReadFull(header, sizeof header, &eof));
  uint32_t size = 0;
  for (char c : header) size = (size << 8) | static_cast<uint8_t>(c);
  if (size == 0) return Failf("empty {}", what);
  if (size > kMaxMessage) {
    return Failf("the {} is {} bytes, more than {}", what, size, kMaxMessage);
  }
  // Grown as bytes arrive, never from the declared size alone.
  std::string body;
  char chunk[4096];
  while (body.size() < size) {
    size_t want = std::min(sizeof chunk, size - body.size());
    QO_TRY(ReadFull(chunk, want, nullptr));
    body.append(chunk, want);
  }
  return body;
}

Status AgentConn::WriteMessage(std::string_view message) {
  if (message.size() > kMaxMessage) {
    return Failf("an agent message of {} bytes, more than {}", message.size(),
                 kMaxMessage);
  }
  std::string out = Writer().String(message).Take();
  size_t sent = 0;
  while (sent < out.size()) {
    if (std::optional<Error> done = ctx_.Err()) return Fail(*done);
    pollfd p{fd_, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (n < 0 && errno != EINTR) return Fail(Error::New(ErrnoText(errno)));
    if (n <= 0) continue;
    ssize_t wrote = ::send(fd_, out.data() + sent, out.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Error::New(ErrnoText(errno)));
    }
    sent += static_cast<size_t>(wrote);
  }
  return Ok();
}

Status ServeAgent(int fd, const Context& ctx, Agent& agent) {
  AgentConn conn(fd, ctx);
  for (;;) {
    QO_ASSIGN_OR_RETURN(std::string request, conn.ReadMessage());
    QO_TRY(conn.WriteMessage(HandleRequest(agent, request)));
  }
}

Result<std::vector<Identity>> ParseIdentities(std::string_view message) {
  ByteReader r(message);
  uint8_t number = 0;
  uint32_t count = 0;
  if (!r.ReadU8(&number)) return Failf("empty answer");
  if (number == kAgentFailure) {
    return Fail(Error::WithCause("the agent refused to list its keys",
                                 Error::From(kErrAgentFailure)));
  }
  if (number != kIdentitiesAnswer) {
    return Failf("unexpected answer of type {} to a key listing", number);
  }
  if (!r.ReadU32(&count)) return Failf("malformed key listing");
  // Each identity takes at least two length prefixes.
  if (count > r.Remaining() / 8) {
    return Failf("malformed key listing: {} keys in {} bytes", count,
                 r.Remaining());
  }
  std::vector<Identity> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!ReadString(r, &blob) || !ReadString(r, &comment)) {
      return Failf("malformed key listing: key {} is cut short", i + 1);
    }
    if (BlobType(blob).empty()) {
      return Failf("malformed key listing: key {} has no format", i + 1);
    }
    out.push_back({std::string(blob), std::string(comment)});
  }
  if (!r.Empty()) {
    return Failf("malformed key listing: {} bytes after the keys",
                 r.Remaining());
  }
  return out;
}

Result<std::string> AgentClient::Call(std::string_view request) {
  Status sent = conn_.WriteMessage(request);
  if (!sent) return Fail(Wrap(std::move(sent).error(), "sending the request"));
  Result<std::string> answer = conn_.ReadMessage("answer");
  if (!answer) {
    Error cause = std::move(answer).error();
    if (Is(cause, kErrEndOfStream) || Is(cause, kErrCutShort)) {
      cause = Error::New("the agent closed the connection");
    }
    return Fail(Wrap(std::move(cause), "reading the answer"));
  }
  return answer;
}

Status AgentClient::Simple(std::string_view request) {
  QO_ASSIGN_OR_RETURN(std::string answer, Call(request));
  if (answer.size() == 1 && answer[0] == kAgentSuccess) return Ok();
  if (!answer.empty() && answer[0] == kAgentFailure) {
    return Fail(Error::From(kErrAgentFailure));
  }
  return Failf("unexpected answer of type {}", static_cast<uint8_t>(answer[0]));
}

Result<std::vector<Identity>> AgentClient::List() {
  QO_ASSIGN_OR_RETURN(std::string answer, Call(Reply(kRequestIdentities)));
  return ParseIdentities(answer);
}

Result<std::string> AgentClient::Sign(std::string_view key_blob,
                                      std::string_view data, uint32_t flags) {
  QO_ASSIGN_OR_RETURN(std::string answer,
                      Call(Writer()
                               .U8(kSignRequest)
                               .String(key_blob)
                               .String(data)
                               .U32(flags)
                               .Take()));
  ByteReader r(answer);
  uint8_t number = 0;
  std::string_view sig;
  if (!r.ReadU8(&number)) return Failf("empty answer");
  if (number == kAgentFailure) return Fail(Error::From(kErrAgentFailure));
  if (number != kSignResponse || !ReadString(r, &sig) || !r.Empty()) {
    return Failf("malformed sign answer");
  }
  return std::string(sig);
}

Status AgentClient::Add(const AddedKey& key) { return Simple(key.message); }

Status AgentClient::Remove(std::string_view key_blob) {
  return Simple(Writer().U8(kRemoveIdentity).String(key_blob).Take());
}

Status AgentClient::RemoveAll() { return Simple(Reply(kRemoveAllIdentities)); }

Status AgentClient::Lock(std::string_view passphrase) {
  return Simple(Writer().U8(kLock).String(passphrase).Take());
}

Status AgentClient::Unlock(std::string_view passphrase) {
  return Simple(Writer().U8(kUnlock).String(passphrase).Take());
}

Result<std::string> AgentClient::Extension(std::string_view type,
                                           std::string_view contents) {
  QO_ASSIGN_OR_RETURN(
      std::string answer,
      Call(Writer().U8(kExtension).String(type).Raw(contents).Take()));
  if (answer[0] == kAgentFailure) {
    return Fail(Error::From(kErrExtensionUnsupported));
  }
  if (answer[0] == kExtensionFailure) {
    return Failf("agent: extension {} failed", type);
  }
  return answer;
}

}  // namespace qo::ssh
