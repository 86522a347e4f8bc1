// IAM role ARNs in AWS's commercial partition.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo::awsarn {

// The longest role path, in bytes, both slashes included.
inline constexpr size_t kMaxRolePathLength = 512;

// The 12-digit account of an ARN of the form
// arn:aws:iam::<account>:role<path><name>, where the path is "/" or "/",
// printable ASCII without space, "/" (at most 512 bytes), and the name 1 to
// 64 of A-Z a-z 0-9 _ + = , . @ -. Nullopt for anything else.
std::optional<std::string> ParseRole(std::string_view arn);

}  // namespace qo::awsarn
