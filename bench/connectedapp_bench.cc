// Reading a connected app's params beside decoding them: per record (the six
// catalogue apps of tests/connectedapp/fixtures and a maximal record at every
// limit), protobuf's ParseFromString of the bytes and ReadAppParams of the
// parsed params, in one run.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "connectedapp/read.h"

namespace {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

struct Record {
  std::string name;
  int protocol;
  std::string bytes;
};

cav1::ConnectedAppParams FromFixture(const std::string& name) {
  std::string path =
      std::string(QO_SOURCE_DIR) + "/tests/connectedapp/fixtures/" + name + ".txtpb";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cav1::ConnectedAppParams params;
  if (text.empty() || !google::protobuf::TextFormat::ParseFromString(text, &params)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  return params;
}

// A JSON object of 32 string members, 4065 bytes of compact JSON; member
// names are unique across the record, so merged objects never collide.
void FillJSON(cav1::JsonObjectValue* object, int index) {
  for (int m = 0; m < 32; ++m) {
    auto* member = object->add_members();
    char name[16];
    std::snprintf(name, sizeof name, "o%02dm%02d", index, m);
    member->set_name(name);
    member->mutable_value()->set_string_value(std::string(115, 'a'));
  }
}

// A Generic OIDC app that passes the whole reading at its limits: 64 fields
// with 128-byte labels, 61 of them JSON objects merged into the token by 61
// claim entries, and 3 claims of 16 text parts: 1,955 claims for the path
// check.
cav1::ConnectedAppParams Maximal() {
  cav1::ConnectedAppParams params;
  params.set_template_("oidc/generic");
  params.set_title(std::string(64, 't'));
  auto* binding = params.mutable_oidc()->mutable_binding();
  binding->set_issuer("https://issuer.example.com");
  auto* layout = params.mutable_oidc()->mutable_layout();
  auto field = [&](const std::string& name) {
    auto* f = params.add_fields();
    f->set_name(name);
    f->set_label(std::string(128, 'l'));
    return f;
  };
  field("subject")->mutable_string_field()->mutable_fixed()->set_value(
      std::string(255, 's'));
  auto* lifetime = field("lifetime")->mutable_duration_field()->mutable_modifiable();
  lifetime->mutable_range()->mutable_min()->set_seconds(60);
  lifetime->mutable_range()->mutable_max()->set_seconds(43200);
  lifetime->mutable_default_value()->mutable_value()->set_seconds(3600);
  field("token_id")->mutable_string_field()->set_derived(cav1::DERIVED_PER_SIGN_IN_ID);
  for (int i = 0; i < 61; ++i) {
    FillJSON(field("claims_" + std::to_string(i))
                 ->mutable_json_object_field()
                 ->mutable_fixed(),
             i);
  }
  layout->mutable_audience()->add_parts()->set_text("https://rp.example.com/" +
                                                    std::string(1000, 'a'));
  layout->mutable_subject()->add_parts()->mutable_field()->set_name("subject");
  layout->mutable_lifetime()->mutable_field()->set_name("lifetime");
  layout->mutable_token_id()->set_name("token_id");
  for (int i = 0; i < 61; ++i) {
    auto* claim = layout->add_claims();
    claim->mutable_value()->add_parts()->mutable_field()->set_name(
        "claims_" + std::to_string(i));
  }
  for (int c = 0; c < 3; ++c) {
    auto* claim = layout->add_claims();
    claim->add_path("c" + std::to_string(c));
    for (int p = 0; p < 16; ++p) {
      claim->mutable_value()->add_parts()->set_text(std::string(64, 'x'));
    }
  }
  return params;
}

std::vector<Record> Records() {
  std::vector<Record> records;
  const std::pair<const char*, int> fixtures[] = {
      {"generic_saml", 1}, {"aws_saml", 1}, {"generic_oidc", 2},
      {"aws_oidc", 2},     {"gcp", 2},      {"azure", 2}};
  for (const auto& [name, protocol] : fixtures) {
    records.push_back({name, protocol, FromFixture(name).SerializeAsString()});
  }
  records.push_back({"maximal", 2, Maximal().SerializeAsString()});
  return records;
}

void BM_ParseFromString(benchmark::State& state, const Record& record) {
  for (auto _ : state) {
    cav1::ConnectedAppParams params;
    bool ok = params.ParseFromString(record.bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(std::to_string(record.bytes.size()) + " bytes");
}

void BM_ReadAppParams(benchmark::State& state, const Record& record) {
  auto params = std::make_shared<cav1::ConnectedAppParams>();
  if (!params->ParseFromString(record.bytes)) std::abort();
  std::shared_ptr<const cav1::ConnectedAppParams> shared = params;
  auto first = qo::connectedapp::ReadAppParams(record.protocol, shared);
  if (!first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto app = qo::connectedapp::ReadAppParams(record.protocol, shared);
    benchmark::DoNotOptimize(app);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Record> records = Records();
  for (const Record& record : records) {
    benchmark::RegisterBenchmark(("ParseFromString/" + record.name).c_str(),
                                 BM_ParseFromString, record);
    benchmark::RegisterBenchmark(("ReadAppParams/" + record.name).c_str(),
                                 BM_ReadAppParams, record);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
