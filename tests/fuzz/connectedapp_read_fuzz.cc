// Connected-app params from any bytes: read with both protocols, then the
// instances and JSON objects of what was read. Nothing may crash, and a read
// app's fields all come from its own params.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "connectedapp/appmodel.h"
#include "connectedapp/json_values.h"
#include "connectedapp/read.h"

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto params = std::make_shared<cav1::ConnectedAppParams>();
  if (!params->ParseFromArray(data, static_cast<int>(size))) return 0;
  for (int protocol : {qo::appmodel::kProtocolSAML2, qo::appmodel::kProtocolOIDC}) {
    qo::Result<qo::appmodel::App> app = qo::connectedapp::ReadAppParams(protocol, params);
    if (!app) continue;
    if (app->Known().size() + app->Unknown().size() !=
        static_cast<size_t>(params->fields_size())) {
      std::fprintf(stderr, "fields lost in reading\n");
      std::abort();
    }
    for (const char* repeatable : {"session_tag", "attribute", "claim", "claim_list"}) {
      for (const qo::appmodel::Instance& instance :
           qo::appmodel::Instances(app->Params(), repeatable)) {
        (void)instance.field->name().size();
      }
    }
    for (const cav1::Field* field : app->Known()) {
      if (!field->has_json_object_field()) continue;
      const auto& object = field->json_object_field().fixed();
      qo::Json json = qo::appmodel::JSONObject(object);
      // A read app's objects passed their checks: the counted length is the
      // encoder's.
      if (qo::FormatJSONCompact(json).size() != qo::connectedapp::EncodedJSONLength(object)) {
        std::fprintf(stderr, "JSON length counted wrong\n");
        std::abort();
      }
    }
  }
  return 0;
}
