// The stored entries that the engine set aside because they do not open,
// carried beside the answer of a listing (tickets, accounts) so that the
// command can name their files.
//
// The answer messages have no field of their own for them: they travel as
// field kAsideField of the answer, a repeated string that readers which do
// not know it skip.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace qo::daemon {

inline constexpr int kAsideField = 1000;

// Adds the files to the answer.
void SetAside(google::protobuf::Message& answer,
              const std::vector<std::string>& files);
// The files an answer carries, in order; none for an answer without them.
std::vector<std::string> AsideOf(const google::protobuf::Message& answer);

// "qo left aside N stored <what> that do not open: <path>, <path>" (empty
// for no files).
std::string AsideLine(std::string_view what, const std::vector<std::string>& files);

}  // namespace qo::daemon
