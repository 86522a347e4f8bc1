// The people directory: turns a word typed after --to into the qor
// identifier of a member, a group or any principal, and gives the names to
// show for the identifiers of one organisation. It reads the organisation
// service on every call and keeps nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "rpc/client.h"
#include "svc/orgsvc.h"

namespace qo::frame {
struct Invocation;
}

namespace qo::people {

namespace orgsvc = ::quellora::orgsvc::v1;

// The three reads of the organisation service the directory makes.
class OrgReader {
 public:
  virtual ~OrgReader() = default;
  virtual Result<orgsvc::GetMembersByEmailResponse> GetMembersByEmail(
      const Context& ctx,
      const orgsvc::GetMembersByEmailRequest& req) const = 0;
  virtual Result<orgsvc::ListGroupsResponse> ListGroups(
      const Context& ctx, const orgsvc::ListGroupsRequest& req) const = 0;
  virtual Result<orgsvc::ListMembersResponse> ListMembers(
      const Context& ctx, const orgsvc::ListMembersRequest& req) const = 0;
};

class Directory {
 public:
  explicit Directory(std::shared_ptr<const OrgReader> org)
      : org_(std::move(org)) {}

  // The identifier `word` names in the organisation `org_id` (a qor
  // identifier): a word starting "qor:" as it is, a word with "@" the one
  // member with that e-mail, any other word the one group of that name.
  Result<std::string> Find(const Context& ctx, std::string_view org_id,
                           std::string_view word) const;
  // Every member's user id and e-mail, page by page in the service's order.
  Result<std::vector<std::pair<std::string, std::string>>> Members(
      const Context& ctx, std::string_view org_id) const;
  // Every member's user id to its e-mail and every group's qor identifier
  // to its name; a group replaces a member of the same key.
  Result<std::map<std::string, std::string>> Names(
      const Context& ctx, std::string_view org_id) const;

 private:
  Result<std::string> FindMember(const Context& ctx, std::string_view org_id,
                                 std::string_view email) const;
  Result<std::string> FindGroup(const Context& ctx, std::string_view org_id,
                                std::string_view name) const;
  Result<std::vector<orgsvc::Group>> Groups(const Context& ctx,
                                            std::string_view org_id) const;

  std::shared_ptr<const OrgReader> org_;
};

// A directory over any sender and base URL, with `options` as given.
Directory NewDirectory(std::shared_ptr<http::RequestSender> sender,
                       std::string_view base_url,
                       rpc::ClientOptions options = {});

// A command's directory over its backend at "http://qo-daemon" with the
// proxy headers; the errors of the environment name and of the backend come
// back unchanged.
Result<Directory> DirectoryOf(frame::Invocation& inv);

}  // namespace qo::people
