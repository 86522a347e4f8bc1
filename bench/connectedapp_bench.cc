// Reading a connected app's params beside decoding them: per record (the six
// catalogue apps of tests/connectedapp/fixtures and a maximal record at every
// limit), protobuf's ParseFromString of the bytes and ReadAppParams of the
// parsed params, in one run.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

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

// A JSON object of about 3.4 KB encoded, nested eight levels deep.
void FillJSON(cav1::JsonObjectValue* object) {
  for (int i = 0; i < 31; ++i) {
    auto* member = object->add_members();
    member->set_name("m" + std::to_string(i));
    member->mutable_value()->set_string_value(std::string(10, '<') +
                                              std::string(40, 'a'));
  }
  cav1::JsonObjectValue* level = object;
  for (int depth = 2; depth <= 8; ++depth) {
    auto* member = level->add_members();
    member->set_name("d");
    level = member->mutable_value()->mutable_object_value();
  }
  level->add_members()->set_name("v");
  level->mutable_members(0)->mutable_value()->set_boolean_value(true);
}

// A Generic OIDC app at the limits: 64 fields with 128-byte labels, 28 JSON
// objects, 32 texts with 32 choices each, 16-part subject and 60 claims of
// 16 parts.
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
  field("audience")->mutable_string_field()->mutable_fixed()->set_value(
      "https://rp.example.com/" + std::string(1000, 'a'));
  field("subject")->mutable_string_field()->mutable_fixed()->set_value(
      std::string(255, 's'));
  auto* lifetime = field("lifetime")->mutable_duration_field()->mutable_modifiable();
  lifetime->mutable_range()->mutable_min()->set_seconds(60);
  lifetime->mutable_range()->mutable_max()->set_seconds(43200);
  lifetime->mutable_default_value()->mutable_value()->set_seconds(3600);
  field("token_id")->mutable_string_field()->set_derived(cav1::DERIVED_PER_SIGN_IN_ID);
  for (int i = 0; i < 28; ++i) {
    FillJSON(field("claims_" + std::to_string(i))
                 ->mutable_json_object_field()
                 ->mutable_fixed());
  }
  for (int i = 0; i < 32; ++i) {
    auto* modifiable =
        field("claim_" + std::to_string(i))->mutable_string_field()->mutable_modifiable();
    for (int c = 0; c < 32; ++c) {
      modifiable->mutable_choices()->add_values("choice-" + std::to_string(c) +
                                                std::string(24, 'c'));
    }
    modifiable->mutable_default_value()->set_value(modifiable->choices().values(31));
  }
  layout->mutable_audience()->add_parts()->mutable_field()->set_name("audience");
  for (int p = 0; p < 16; ++p) {
    auto* part = layout->mutable_subject()->add_parts();
    if (p % 2 == 0) {
      part->set_text("p");
    } else {
      part->mutable_field()->set_name("subject");
    }
  }
  layout->mutable_lifetime()->mutable_field()->set_name("lifetime");
  layout->mutable_token_id()->set_name("token_id");
  for (int c = 0; c < 60; ++c) {
    auto* claim = layout->add_claims();
    claim->add_path("c" + std::to_string(c));
    for (int p = 0; p < 16; ++p) {
      auto* part = claim->mutable_value()->add_parts();
      if (p % 2 == 0) {
        part->set_text(std::string(64, 'x'));
      } else {
        part->mutable_field()->set_name("claim_" + std::to_string((c + p) % 32));
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    auto* claim = layout->add_claims();
    claim->mutable_value()->add_parts()->mutable_field()->set_name(
        "claims_" + std::to_string(i));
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
