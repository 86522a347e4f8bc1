// Engine options whose accounts reach the local fake of the service over a
// plain sender (the fake's bearer check stays off). The accounts' server URL
// ends in "//", which the engine's own calls must cut.
#pragma once

#include <memory>
#include <optional>

#include "engine/engine.h"
#include "fakeservice/support/fake_service.h"
#include "frame/transport.h"

namespace qo::testing {

inline engine::Options FakeAccountOptions(FakeService& (*fake)()) {
  engine::Options o;
  o.ticket_client = [fake](const account::Record& rec)
      -> Result<engine::AccountClient> {
    QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> sender,
                        transport::NewHTTPClient(fake().ca_file(), std::nullopt));
    engine::AccountClient c;
    c.rec = rec;
    c.http = sender;
    c.use = std::make_shared<svc::VaultUseServiceClient>(
        svc::NewVaultUseServiceClient(sender, fake().url()));
    c.rec.server_url = fake().url() + "//";
    return c;
  };
  return o;
}

}  // namespace qo::testing
