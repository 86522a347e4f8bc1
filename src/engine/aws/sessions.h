// The engine's AWS sessions: the trade of a released sign-in at STS (with
// its retries), and the cached sessions in the secure store, one entry
// "aws/<lower-cased profile>" per profile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sts.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "engine/account/account.h"
#include "engine/tickets/pending.h"
#include "frame/logging.h"

namespace qo::engine::awssessions {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

inline constexpr std::string_view kKind = "aws";

// One cached session.
struct Cache {
  std::string profile;  // as the login gave it
  std::string account_id;
  std::string account_name;
  std::string vault_id;
  std::string app_id;
  std::string role_arn;
  aws::Credentials credentials;
  std::string name;  // the store name, "aws/<entry>"; not written

  Json ToJson() const;
  static Result<Cache> FromJson(const Json& json);
  v1::AWSSession Session() const;
};

// The store name of a profile's session.
std::string EntryName(std::string_view profile);

class Area {
 public:
  struct Options {
    std::shared_ptr<account::Store> store;
    std::function<Time()> now;
    std::shared_ptr<logging::Logger> log;
    // The STS settings of each exchange (the region is the profile's).
    std::function<aws::STS()> sts;
    // Ends early with the context's error.
    std::function<Status(const Context&, Duration)> sleep;
    // Tells the store that an STS call is about to go out; its refusal ends
    // the exchange.
    std::function<Status()> may_call_network;
  };
  explicit Area(Options options);

  // Trades the released sign-in of the ticket for credentials, retrying
  // while STS may still say yes.
  Result<aws::Credentials> TradeAWS(const Context& ctx, const tickets::Pending& ticket,
                                    std::string_view released);
  Result<v1::AWSSession> SaveAWS(const tickets::Pending& ticket,
                                 const aws::Credentials& credentials);
  // The profile's session while present, readable and not expired.
  std::optional<Cache> LiveAWS(std::string_view profile);
  // The readable sessions in listing order; the store names of the others
  // go to `unreadable` when given.
  Result<std::vector<Cache>> Caches(std::vector<std::string>* unreadable);
  // Deletes the sessions of the profile (ignoring case; all when empty) and,
  // for the same choice, the entries that do not read; the readable ones'
  // profiles.
  Result<std::vector<std::string>> DeleteSessions(std::string_view profile);
  // Deletes the readable sessions of an account; their profiles.
  Result<std::vector<std::string>> DropAWS(std::string_view account_id);

 private:
  Result<aws::Credentials> AssumeRole(const Context& ctx, const tickets::Pending& ticket,
                                      bool saml, std::string_view payload);
  Options opts_;
};

}  // namespace qo::engine::awssessions
