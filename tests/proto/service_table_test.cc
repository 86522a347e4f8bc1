// The static service table says of every service what the schema says.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "quellora/orgsvc/v1/list_groups.pb.h"
#include "quellora/vaultbrowse/v1/get_node.pb.h"
#include "qo_proto/schema_files.h"
#include "qo_proto/service_table.h"

namespace {

namespace pb = ::google::protobuf;

TEST(ServiceTable, EveryServiceAndMethodAsTheSchemaHasThem) {
  std::set<std::string> listed;
  for (const qo::proto::ServiceEntry& entry : qo::proto::Services()) {
    SCOPED_TRACE(std::string(entry.name));
    const pb::FileDescriptor* file = qo::proto::File(entry.file);
    ASSERT_NE(file, nullptr);
    const pb::ServiceDescriptor* service =
        file->FindServiceByName(std::string(entry.short_name));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(entry.name, service->full_name());
    ASSERT_EQ(entry.methods.size(), static_cast<size_t>(service->method_count()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      const qo::proto::MethodEntry& m = entry.methods[i];
      EXPECT_EQ(m.name, method->name());
      EXPECT_EQ(m.path, "/" + service->full_name() + "/" + method->name());
      EXPECT_EQ(m.input, method->input_type()->full_name());
      EXPECT_EQ(m.output, method->output_type()->full_name());
      EXPECT_EQ(m.idempotency, method->options().idempotency_level());
      EXPECT_EQ(m.client_streaming, method->client_streaming());
      EXPECT_EQ(m.server_streaming, method->server_streaming());
    }
    listed.insert(service->full_name());
  }
  // Every service of every linked file is in the table.
  for (std::string_view name : qo::proto::SchemaFiles()) {
    const pb::FileDescriptor* file = qo::proto::File(name);
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_TRUE(listed.count(file->service(i)->full_name()))
          << file->service(i)->full_name();
    }
  }
  EXPECT_EQ(qo::proto::FindService("no/such/file.proto", "OrgService"), nullptr);
  EXPECT_EQ(qo::proto::FindService("quellora/orgsvc/v1/orgsvc_service.proto",
                                   "NoSuchService"),
            nullptr);
}

// The names the table gives the generated classes are their descriptors'.
TEST(ServiceTable, MessageNamesOfGeneratedClasses) {
  EXPECT_EQ(qo::proto::kMessageName<quellora::vaultbrowse::v1::GetNodeRequest>,
            quellora::vaultbrowse::v1::GetNodeRequest::descriptor()->full_name());
  EXPECT_EQ(qo::proto::kMessageName<quellora::orgsvc::v1::ListGroupsResponse>,
            quellora::orgsvc::v1::ListGroupsResponse::descriptor()->full_name());
  EXPECT_EQ(qo::proto::kMessageName<dadovizorevorire::qodaemon::v1::StatusRequest>,
            "dadovizorevorire.qodaemon.v1.StatusRequest");
  // A type that no method takes or gives has no name here.
  EXPECT_TRUE(qo::proto::kMessageName<pb::FileDescriptorProto>.empty());
}

}  // namespace
