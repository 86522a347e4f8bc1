#include "crx3/manifest.h"

#include <nlohmann/json.hpp>

#include "crx3/zip.h"

namespace qo::crx3 {
namespace {

// Reads the first JSON value without building it: only the top level's
// "name" and "version" are kept, and the parser's own stack bounds nesting.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(nullptr); }
  bool number_integer(number_integer_t) override { return Value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Value(nullptr);
  }
  bool string(string_t& value) override { return Value(&value); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ > 0 && !Value(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Value(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Manifest& manifest() { return manifest_; }

 private:
  // A value at the top level, or of a member; `text` when it is a string.
  bool Value(const std::string* text) {
    if (depth_ == 0) {
      error_ = "the manifest is not a JSON object";
      return false;
    }
    if (depth_ == 1 && (key_ == "name" || key_ == "version")) {
      if (text == nullptr) {
        error_ = "the manifest's \"" + key_ + "\" is not text";
        return false;
      }
      (key_ == "name" ? manifest_.name : manifest_.version) = *text;
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string error_;
  Manifest manifest_;
};

}  // namespace

Result<Manifest> ExtensionManifest(std::string_view archive) {
  auto zip = zip::Archive::Open(archive);
  if (!zip) return Fail(Wrap(zip.error(), "reading the ZIP"));
  auto found = zip->FindAll("manifest.json");
  if (found.empty()) return Failf("the ZIP has no manifest.json at its root");
  if (found.size() > 1) {
    return Failf("reading the ZIP: the archive holds manifest.json twice at its root");
  }
  auto data = zip->Extract(*found[0], kMaxManifestSize);
  if (!data) return Fail(Wrap(data.error(), "reading manifest.json"));
  ManifestReader reader;
  bool ok = nlohmann::json::sax_parse(*data, &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  if (!ok || !reader.error().empty()) {
    return Fail(Wrap(Error::New(reader.error().empty() ? "the manifest does not parse"
                                                       : reader.error()),
                     "reading manifest.json"));
  }
  return std::move(reader.manifest());
}

}  // namespace qo::crx3
