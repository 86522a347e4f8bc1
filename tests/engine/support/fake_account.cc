#include "engine/support/fake_account.h"

#include "frame/transport.h"

namespace qo::testing {

Result<engine::AccountClient> FakeAccountClient(const FakeService& fake,
                                                const account::Record& record) {
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> sender,
                      transport::NewHTTPClient(fake.ca_file(), std::nullopt));
  engine::AccountClient c;
  c.rec = record;
  c.rec.server_url = fake.url();
  c.http = sender;
  c.use = std::make_shared<svc::VaultUseServiceClient>(
      svc::NewVaultUseServiceClient(sender, fake.url()));
  return c;
}

}  // namespace qo::testing
