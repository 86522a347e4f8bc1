// qo vault saml idp create: a SAML identity provider whose signing key and
// certificate the service holds.

#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/x509_cmd.h"
#include "quellora/vaultuse/v1/typed_create_saml2_idp.pb.h"

namespace qo::commands {

Status RunSAMLIDPCreate(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(auto times, Validity(inv));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  ::quellora::vaultuse::v1::CreateSAML2IDPRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  *base->mutable_common() = common;
  *base->mutable_not_before() = times.first;
  *base->mutable_not_after() = times.second;
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/CreateSAML2IDP", request,
             "quellora.saml2/create-idp", args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

}  // namespace qo::commands
