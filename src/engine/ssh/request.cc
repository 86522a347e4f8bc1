// The engine's request for an SSH certificate: the account's key, the
// window around now, the principal's mint call and its ticket.
#include "engine/engine.h"
#include "engine/ssh/area.h"
#include "engine/ssh/certs.h"
#include "engine/ssh/key_signer.h"
#include "ssh/keys.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

void SetTime(::google::protobuf::Timestamp* ts, Time t) {
  auto since = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  ts->set_seconds(seconds.count());
  ts->set_nanos(static_cast<int32_t>((since - seconds).count()));
}

}  // namespace

Result<Submitted> Engine::SSHCert(const Context& ctx,
                                  const v1::SSHCertRequest& req) {
  Duration duration = std::chrono::seconds(req.duration().seconds()) +
                      std::chrono::nanoseconds(req.duration().nanos());
  if (duration <= Duration::zero()) {
    return Fail(Error::Rpc(Code::kInvalidArgument, "a certificate needs a duration"));
  }
  Result<account::Record> picked = Pick(req.account(), req.env());
  if (!picked) {
    return Fail(Error::Rpc(Code::kFailedPrecondition, std::move(picked).error()));
  }
  QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(*picked));
  // A software key serves where the device identity itself is one, and in
  // the development environment.
  bool software_allowed = picked->env == "local";
  if (Result<DeviceEntry> device = DeviceOf(picked->id);
      device && device->identity && device->identity->adapter() == "software key") {
    software_allowed = true;
  }
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Key> key,
                      ssh_->SSHKeyFor(picked->id, software_allowed));
  Result<std::string> blob = sshcerts::PublicBlob(key->PublicKey());
  if (!blob) return Fail(Wrap(std::move(blob).error(), "encoding the SSH key"));
  QO_ASSIGN_OR_RETURN(sshcerts::Window window, sshcerts::CertWindow(Now(), duration));

  vuv1::MintSSHPrincipalCertRequest call;
  vuv1::MintSSHPrincipalCertRequest::Base* base = call.mutable_base();
  base->set_vault_id(req.vault_id());
  base->set_principal_id(req.principal_id());
  auto* input = base->mutable_input();
  input->set_public_key(ssh::AuthorizedKeyLine(*blob));
  SetTime(input->mutable_valid_after(), window.valid_after);
  SetTime(input->mutable_valid_before(), window.valid_before);
  base->mutable_options()->set_justification(req.reason());
  Result<vuv1::MintSSHPrincipalCertResponse> answer =
      client.use->MintSSHPrincipalCert(ctx, call);
  if (!answer) return Fail(Explain(client.rec, std::move(answer).error()));

  tickets::Pending record = NewTicket(client.rec, nullptr, req.vault_id(),
                                      sshcerts::kMintUserCert, req.subject());
  record.ssh = tickets::SSHAction{req.principal_id(), req.subject()};
  return SubmitOutcome(ctx, std::move(record), answer->outcome());
}

}  // namespace qo::engine
