// Ticket outcomes and gated answers from the service over any bytes: every
// outcome has a state, and an answer is a result or a ticket that qo can
// keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "quellora/vaultuse/v1/create_outcome.pb.h"
#include "quellora/vaultuse/v1/delete_outcome.pb.h"
#include "quellora/vaultuse/v1/release_outcome.pb.h"
#include "quellora/vaultuse/v1/ticket_outcome.pb.h"
#include "tickets/state.h"
#include "tickets/ticket_id.h"
#include "vaultuse/submission.h"

namespace vuv1 = ::quellora::vaultuse::v1;

template <typename Outcome>
void Answer(const uint8_t* data, size_t size) {
  Outcome outcome;
  if (!outcome.ParseFromArray(data, static_cast<int>(size))) return;
  auto answer = qo::vaultuse::OutcomeOf(
      static_cast<const google::protobuf::Message&>(outcome));
  if (!answer) return;
  if (const auto* ticket = std::get_if<vuv1::Ticket>(&*answer)) {
    if (ticket->ticket_id().empty() ||
        ticket->ticket_id().size() > qo::tickets::kMaxTicketIDBytes) {
      std::abort();
    }
  } else if (qo::tickets::StateOf(&std::get<vuv1::TicketOutcome>(*answer)).state !=
             qo::tickets::kReleased) {
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  vuv1::TicketOutcome outcome;
  if (outcome.ParseFromArray(data, static_cast<int>(size))) {
    qo::tickets::State state = qo::tickets::StateOf(&outcome);
    if (state.state.empty()) std::abort();
  }
  Answer<vuv1::ReleaseOutcome>(data, size);
  Answer<vuv1::CreateOutcome>(data, size);
  Answer<vuv1::DeleteOutcome>(data, size);
  return 0;
}
