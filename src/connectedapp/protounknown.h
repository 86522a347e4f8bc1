// Whether a protobuf message holds content this version does not know:
// fields its schema does not declare, or enum values it does not declare.
#pragma once

#include <google/protobuf/message.h>

#include "base/result.h"

namespace qo::protounknown {

// Nothing when the message and everything inside it is known; otherwise a
// plain error naming the first unknown content met: "<message> holds fields
// this version does not know" or "<message>.<field> holds an enum value this
// version does not know". Unknown field numbers inside a reserved range of
// their message are passed over. One pass over the tree; nothing is copied.
Status Refuse(const google::protobuf::Message& message);

}  // namespace qo::protounknown
