// Helpers for the schema tests: counts per package, imports, the shape of a
// message as one line, and hexadecimal wire bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qo::prototest {

struct Counts {
  int files = 0;
  int messages = 0;  // nested included
  int enums = 0;     // nested included
  int services = 0;
  bool operator==(const Counts&) const = default;
};

// What the linked schema files of `package` declare.
Counts CountPackage(std::string_view package);
// The schema files of `package`, by name, sorted.
std::vector<std::string> FilesOf(std::string_view package);
// The files that `file` imports, in order.
std::vector<std::string> Imports(std::string_view file);

const google::protobuf::Descriptor* FindMessage(std::string_view full_name);
const google::protobuf::EnumDescriptor* FindEnum(std::string_view full_name);

// The fields of a message in declaration order, as
// "<label ><type> <name>=<number>[ oneof <name>]; ...", then
// "reserved <numbers and names>" when any; types are scalar names or full
// names; a proto3 optional field is labelled "optional".
std::string Shape(std::string_view full_name);

// The names of an enum's values with their numbers: "A=0 B=1".
std::string EnumShape(std::string_view full_name);

// Every file of the package is proto3 and sets no file, message, field or
// enum options (map entries apart); method options hold only an idempotency
// level.
void ExpectPlainProto3(std::string_view package);

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

// Canonical JSON of a message (default options).
std::string Json(const google::protobuf::Message& message);

}  // namespace qo::prototest
