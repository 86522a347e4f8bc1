// The schema's services as a static table, generated from the schema when
// the program is built: a client finds its procedures and checks its message
// types here without building any schema file at run time. The descriptors
// stay in Pool() for whoever needs more than these facts.
#pragma once

#include <span>
#include <string_view>

namespace qo::proto {

struct MethodEntry {
  std::string_view name;    // "ListGroups"
  std::string_view path;    // "/quellora.orgsvc.v1.OrgService/ListGroups"
  std::string_view input;   // full name of the request message
  std::string_view output;  // full name of the answer message
  // google.protobuf.MethodOptions.IdempotencyLevel: 0 unknown, 1 no side
  // effects, 2 idempotent.
  int idempotency = 0;
  bool client_streaming = false;
  bool server_streaming = false;
};

struct ServiceEntry {
  std::string_view file;        // the schema file that declares it
  std::string_view name;        // full name, "quellora.orgsvc.v1.OrgService"
  std::string_view short_name;  // "OrgService"
  std::span<const MethodEntry> methods;  // in declaration order
};

// Every service of the schema, in the order of its files.
std::span<const ServiceEntry> Services();

// The service named `short_name` declared in `file`, or null.
inline const ServiceEntry* FindService(std::string_view file,
                                       std::string_view short_name) {
  for (const ServiceEntry& service : Services()) {
    if (service.file == file && service.short_name == short_name) {
      return &service;
    }
  }
  return nullptr;
}

// The full name of a generated message class that some method takes or
// gives; empty for any other type.
template <typename T>
inline constexpr std::string_view kMessageName{};

}  // namespace qo::proto

#include "qo_proto/service_types.h"
