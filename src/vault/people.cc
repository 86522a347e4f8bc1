/*
 * Turns a word into the one identifier it names in an organisation, and lists members and groups
 * for display. Find picks the route by the form of the word: an e-mail becomes one lookup at the
 * service, while a name is compared here with the full group list. Names joins the results of
 * Members and Groups in one map. Requests go through the OrgReader that Directory holds, which the
 * factories at the end build over a service client.
 */
#include "vault/people.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "daemon/browser.h"
#include "keys/foundation/page.h"

namespace qo::people {
namespace {

using page::PageParams;

// Passes requests, responses and errors through unchanged. Directory sees only the OrgReader
// interface, so wording and checks belong there and not here.
class RemoteOrg final : public OrgReader {
 public:
  explicit RemoteOrg(svc::OrgServiceClient client)
      : client_(std::move(client)) {}
  Result<orgsvc::GetMembersByEmailResponse> GetMembersByEmail(
      const Context& ctx,
      const orgsvc::GetMembersByEmailRequest& req) const override {
    return client_.GetMembersByEmail(ctx, req);
  }
  Result<orgsvc::ListGroupsResponse> ListGroups(
      const Context& ctx, const orgsvc::ListGroupsRequest& req) const override {
    return client_.ListGroups(ctx, req);
  }
  Result<orgsvc::ListMembersResponse> ListMembers(
      const Context& ctx,
      const orgsvc::ListMembersRequest& req) const override {
    return client_.ListMembers(ctx, req);
  }

 private:
  svc::OrgServiceClient client_;
};

}  // namespace

// The order of the tests matters: "qor:a@b" comes back without a request and without a check of
// its shape, before the "@" could send it to FindMember. A group with "@" in its name can
// therefore be given only by its QOR.
Result<std::string> Directory::Find(const Context& ctx, std::string_view org_id,
                                    std::string_view word) const {
  if (word.starts_with("qor:")) return std::string(word);
  if (word.find('@') != std::string_view::npos) {
    return FindMember(ctx, org_id, word);
  }
  return FindGroup(ctx, org_id, word);
}

Result<std::string> Directory::FindMember(const Context& ctx,
                                          std::string_view org_id,
                                          std::string_view email) const {
  orgsvc::GetMembersByEmailRequest req;
  req.mutable_base()->set_organization_id(std::string(org_id));
  req.mutable_base()->add_emails(std::string(email));
  auto answer = org_->GetMembersByEmail(ctx, req);
  if (!answer) {
    return Fail(Wrapf(std::move(answer).error(),
                      "finding a member by email in org {}", org_id));
  }
  // One member listed twice is still one member; a member without an id
  // could not be granted anything.
  std::vector<std::string> ids;
  for (const auto& result : answer->results()) {
    for (const auto& member : result.members()) {
      if (member.user_id().empty()) {
        return Failf("a member with the email {} has no id in org {}", email,
                     org_id);
      }
      // The search keeps the order of first sight: u1, u1 leaves one id and succeeds, while u1,
      // u2, u1 leaves two and ends in the error that lists both.
      if (std::find(ids.begin(), ids.end(), member.user_id()) == ids.end()) {
        ids.push_back(member.user_id());
      }
    }
  }
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) {
    return Failf("no member of the org has the email {}", email);
  }
  return Failf("{} members have the email {}: name one by its QOR ({})",
               ids.size(), email, Join(ids, ", "));
}

// Gathers the pages into one list, or gives an error and no partial list.
Result<std::vector<orgsvc::Group>> Directory::Groups(
    const Context& ctx, std::string_view org_id) const {
  auto groups = page::Collect<orgsvc::Group>(
      [&](const PageParams* params)
          -> Result<std::optional<page::Page<orgsvc::Group>>> {
        orgsvc::ListGroupsRequest req;
        req.set_org_qor(std::string(org_id));
        // params may be null; the request then carries no page field at all.
        if (params) *req.mutable_page() = *params;
        auto answer = org_->ListGroups(ctx, req);
        // The error goes up as it is, because the text naming the org is added once, after Collect
        // returns.
        if (!answer) return Fail(std::move(answer).error());
        page::Page<orgsvc::Group> page;
        for (auto& group : *answer->mutable_groups()) {
          page.items.push_back(std::move(group));
        }
        page.next_cursor = std::move(*answer->mutable_next_cursor());
        return page;
      });
  if (!groups) {
    return Fail(Wrapf(std::move(groups).error(), "listing the groups of org {}",
                      org_id));
  }
  return groups;
}

// The request carries no name, so the whole group list is read before anything is compared, even
// when the first group matches.
Result<std::string> Directory::FindGroup(const Context& ctx,
                                         std::string_view org_id,
                                         std::string_view name) const {
  QO_ASSIGN_OR_RETURN(std::vector<orgsvc::Group> groups, Groups(ctx, org_id));
  std::vector<std::string> ids;
  for (const auto& group : groups) {
    // The comparison is exact: "Ops" does not find a group named "ops".
    if (group.name() != name) continue;
    // A match without a QOR fails the whole search, even if another group of the same name has
    // one.
    if (group.group_qor().empty()) {
      return Failf("the group {} of org {} has no QOR", Q(name), org_id);
    }
    ids.push_back(group.group_qor());
  }
  if (ids.size() == 1) return ids[0];
  if (ids.empty()) {
    return Failf(
        "no group of the org is named {}. Name a member by email, or anyone "
        "by QOR",
        Q(name));
  }
  return Failf("{} groups are named {}: name one by its QOR ({})", ids.size(),
               Q(name), Join(ids, ", "));
}

// The callback hands back only the cursor; the pairs collect in the captured vector, which is
// dropped if a later page fails.
Result<std::vector<std::pair<std::string, std::string>>> Directory::Members(
    const Context& ctx, std::string_view org_id) const {
  std::vector<std::pair<std::string, std::string>> members;
  Status listed =
      page::Walk([&](const PageParams* params) -> Result<std::string> {
        orgsvc::ListMembersRequest req;
        req.mutable_base()->set_organization_id(std::string(org_id));
        if (params) *req.mutable_base()->mutable_page() = *params;
        auto answer = org_->ListMembers(ctx, req);
        if (!answer) return Fail(std::move(answer).error());
        for (const auto& member : answer->members()) {
          // Unlike FindMember, this keeps a member whose id is empty, so callers must expect empty
          // text in either half.
          members.emplace_back(member.user_id(), member.email());
        }
        return std::move(*answer->mutable_next_cursor());
      });
  if (!listed) {
    return Fail(Wrapf(std::move(listed).error(),
                      "listing the members of org {}", org_id));
  }
  return members;
}

// Members must go in before groups, since a later write to the same key wins. If either listing
// fails, there is no map at all.
Result<std::map<std::string, std::string>> Directory::Names(
    const Context& ctx, std::string_view org_id) const {
  QO_ASSIGN_OR_RETURN(auto members, Members(ctx, org_id));
  std::map<std::string, std::string> names;
  for (auto& [user_id, email] : members) names[user_id] = std::move(email);
  QO_ASSIGN_OR_RETURN(std::vector<orgsvc::Group> groups, Groups(ctx, org_id));
  for (const auto& group : groups) names[group.group_qor()] = group.name();
  return names;
}

// Copies of the returned Directory share one reader through the shared pointer.
Directory NewDirectory(std::shared_ptr<http::RequestSender> sender,
                       std::string_view base_url, rpc::ClientOptions options) {
  return Directory(std::make_shared<RemoteOrg>(svc::NewOrgServiceClient(
      std::move(sender), base_url, std::move(options))));
}

Result<Directory> DirectoryOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(daemon::ProxyRoad road, daemon::ProxyRoadOf(inv));
  return NewDirectory(std::move(road.sender), daemon::kProxyBaseURL,
                      std::move(road.options));
}

}  // namespace qo::people
