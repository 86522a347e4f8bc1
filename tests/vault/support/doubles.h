// A test double of every remote operation the vault client and the people
// directory make: it notes each call with a copy of its request and answers
// what the test scripted (an empty response when nothing is scripted).
#pragma once

#include <google/protobuf/message.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vault/people.h"
#include "vault/vault.h"

namespace qo::vault::testing {

struct Noted {
  std::string method;
  std::shared_ptr<google::protobuf::Message> request;
  template <typename Req>
  const Req& As() const {
    return dynamic_cast<const Req&>(*request);
  }
};

class Doubles final : public OrgLister,
                      public CatalogReader,
                      public BrowseReader,
                      public BrowseWriter,
                      public people::OrgReader {
 public:
  // Scripts `method`: `answer` gets the request and the number of earlier
  // calls of the method.
  template <typename Req, typename Resp>
  void On(const std::string& method,
          std::function<Result<Resp>(const Req&, int)> answer) {
    answers_[method] = std::move(answer);
  }

  std::vector<Noted> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Noted> Calls(const std::string& method) const {
    std::vector<Noted> out;
    for (Noted& n : Calls()) {
      if (n.method == method) out.push_back(std::move(n));
    }
    return out;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Noted& n : Calls()) out.push_back(n.method);
    return out;
  }

#define QO_DOUBLE(Service, Method)                                          \
  Result<Service::Method##Response> Method(                                 \
      const Context&, const Service::Method##Request& req) const override { \
    return Answer<Service::Method##Request, Service::Method##Response>(     \
        #Method, req);                                                      \
  }
  QO_DOUBLE(orgsvc, ListOrganizations)
  QO_DOUBLE(vaultcatalog, ListSharedWithMe)
  QO_DOUBLE(vaultcatalog, ListStarredNodes)
  QO_DOUBLE(vaultcatalog, ListVaults)
  QO_DOUBLE(vaultbrowse, DescribeVault)
  QO_DOUBLE(vaultbrowse, GetNode)
  QO_DOUBLE(vaultbrowse, GetRecord)
  QO_DOUBLE(vaultbrowse, ListGrants)
  QO_DOUBLE(vaultbrowse, ListNodes)
  QO_DOUBLE(vaultbrowse, CreateFolder)
  QO_DOUBLE(vaultbrowse, DeleteFolder)
  QO_DOUBLE(vaultbrowse, DeleteGrant)
  QO_DOUBLE(vaultbrowse, MoveNode)
  QO_DOUBLE(vaultbrowse, PutGrants)
  QO_DOUBLE(vaultbrowse, RenameNode)
  QO_DOUBLE(vaultbrowse, SetDefaultFolder)
  QO_DOUBLE(vaultbrowse, SetNodeStarred)
  QO_DOUBLE(orgsvc, GetMembersByEmail)
  QO_DOUBLE(orgsvc, ListGroups)
  QO_DOUBLE(orgsvc, ListMembers)
#undef QO_DOUBLE

 private:
  template <typename Req, typename Resp>
  Result<Resp> Answer(const std::string& method, const Req& req) const {
    int earlier = 0;
    {
      std::lock_guard lock(mu_);
      for (const Noted& n : calls_) earlier += n.method == method;
      calls_.push_back({method, std::make_shared<Req>(req)});
    }
    auto it = answers_.find(method);
    if (it == answers_.end()) return Resp();
    return std::any_cast<const std::function<Result<Resp>(const Req&, int)>&>(
        it->second)(req, earlier);
  }

  std::map<std::string, std::any> answers_;
  mutable std::mutex mu_;
  mutable std::vector<Noted> calls_;
};

}  // namespace qo::vault::testing
