// The schema files linked into the program, and the process-wide registry.
#pragma once

#include <span>
#include <string_view>

namespace google::protobuf {
class DescriptorPool;
class FileDescriptor;
}

namespace qo::proto {

// The names of every schema file linked into the program, the well-known
// types first.
std::span<const std::string_view> SchemaFiles();

// Puts every linked schema file into the process-wide registry. Generated
// code registers a file only when its own messages' descriptors are first
// needed, so that start-up parses no schema; anything that looks types up by
// name (dynamic messages, Any, JSON with type URLs) must go through Pool().
void RegisterAll();

// The generated pool, with every schema file in it.
const ::google::protobuf::DescriptorPool* Pool();

// One schema file from the generated pool, built with the files it imports
// and no others: what a client of one service needs, at a fraction of
// Pool()'s cost. Null for a file the program does not link.
const ::google::protobuf::FileDescriptor* File(std::string_view name);

}  // namespace qo::proto
