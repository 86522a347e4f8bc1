// The command side of every approval-gated vault operation: the typed vault
// use request, with only its base filled, goes to the backend's Submit, whose
// ticket events the waiting frame follows; and the two steps that the
// record-creating commands add around it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "quellora/vaultuse/v1/create_common.pb.h"
#include "vault/vault.h"

namespace qo::commands {

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

// Submits `request` as `procedure` ("/quellora.vaultuse.v1.VaultUseService/"
// and the method) running `function`, about `subject`, with the command's
// account, environment, reason and --no-wait; follows the ticket until its
// result. A ticket that ended without a value is the command's error
// (denied and cancelled exit 77).
Result<qodaemon::TicketResult> Submit(frame::Invocation& inv,
                                      std::string_view procedure,
                                      const google::protobuf::Message& request,
                                      std::string_view function,
                                      std::string_view subject);

// The parent folder (or the vault root) of a record to be made at the path
// `raw`, and the CreateCommon naming the record and its parent. Refuses a
// path that is no new path, a parent that is a record, and a name that the
// parent already holds (byte for byte).
Result<std::pair<vault::Target, ::quellora::vaultuse::v1::CreateCommon>>
NewRecordCommon(frame::Invocation& inv, const vault::Browser& browser,
                std::string_view raw);

// Reports the record that a create made: "Created <address>." or
// {"id", "ref", "revision"}. A record that cannot be resolved (yet) is named
// by the parent's display path, "/" and its name.
Status PrintNewRecord(frame::Invocation& inv, const vault::Browser& browser,
                      const vault::Target& parent, std::string_view name,
                      const qodaemon::CreatedRecord* created);

}  // namespace qo::commands
