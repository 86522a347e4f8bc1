#include "connectedapp/protounknown.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <string>

#include "quellora/enclaveservices/connectedapp/v1/saml2_layout.pb.h"
#include "quellora/issuance/v1/attested.pb.h"
#include "quellora/issuance/v1/use_view.pb.h"
#include "quellora/oasis/saml/v2/key_descriptor.pb.h"

namespace qo::protounknown {
namespace {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Tag(int number, int wire) { return Varint((number << 3) | wire); }
std::string Len(int number, const std::string& body) {
  return Tag(number, 2) + Varint(body.size()) + body;
}
std::string VarintField(int number, uint64_t v) {
  return Tag(number, 0) + Varint(v);
}

template <typename M>
M Parse(const std::string& bytes) {
  M message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

std::string ErrorText(const Status& status) {
  return status ? std::string() : status.error().Text();
}

TEST(ProtoUnknownTest, KnownContentPassesHoweverDeep) {
  cav1::SAML2Layout layout;
  for (int i = 0; i < 3; ++i) {
    auto* attribute = layout.add_attributes();
    attribute->set_name("a");
    attribute->mutable_value()->add_parts()->mutable_field()->set_name("f");
  }
  EXPECT_TRUE(Refuse(layout));
}

TEST(ProtoUnknownTest, UnknownFieldInThirdElementNamesTheNestedMessage) {
  std::string attribute = Len(1, "a");
  std::string bytes = Len(3, attribute) + Len(3, attribute) +
                      Len(3, attribute + VarintField(9, 1));
  auto layout = Parse<cav1::SAML2Layout>(bytes);
  EXPECT_EQ(ErrorText(Refuse(layout)),
            "quellora.enclaveservices.connectedapp.v1.SAML2AttributeLayout "
            "holds fields this version does not know");
}

TEST(ProtoUnknownTest, EnumValuesNotDeclaredAreRefusedZeroPasses) {
  auto refused = Parse<quellora::oasis::saml::v2::KeyDescriptor>(
      VarintField(1, 7));
  EXPECT_EQ(ErrorText(Refuse(refused)),
            "quellora.oasis.saml.v2.KeyDescriptor.use holds an enum value "
            "this version does not know");
  quellora::oasis::saml::v2::KeyDescriptor zero;
  zero.set_use(static_cast<quellora::oasis::saml::v2::KeyType>(0));
  EXPECT_TRUE(Refuse(zero));
  zero.set_use(static_cast<quellora::oasis::saml::v2::KeyType>(2));
  EXPECT_TRUE(Refuse(zero));
}

TEST(ProtoUnknownTest, ReservedNumbersPassOnlyWhereReserved) {
  std::string bytes = VarintField(4, 1);
  EXPECT_TRUE(Refuse(Parse<quellora::issuance::v1::UseView>(bytes)));
  EXPECT_EQ(ErrorText(Refuse(Parse<quellora::issuance::v1::Attested>(bytes))),
            "quellora.issuance.v1.Attested holds fields this version does not "
            "know");
}

TEST(ProtoUnknownTest, UnknownGroupIsRefused) {
  std::string group = Tag(9, 3) + VarintField(1, 5) + Tag(9, 4);
  auto layout = Parse<cav1::SAML2Layout>(group);
  EXPECT_EQ(ErrorText(Refuse(layout)),
            "quellora.enclaveservices.connectedapp.v1.SAML2Layout holds fields "
            "this version does not know");
}

TEST(ProtoUnknownTest, TruncatedUnknownBytesFailTheDecode) {
  cav1::SAML2Layout layout;
  std::string truncated = Tag(9, 2) + Varint(10) + "abc";
  EXPECT_FALSE(layout.ParseFromString(truncated));
}

// A schema made here: message M { map<string, V> values = 1;
// map<string, E> kinds = 2; } message V { int32 x = 1; } enum E { E0 = 0; }
class MapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    file.set_name("maptest.proto");
    file.set_package("maptest");
    file.set_syntax("proto3");
    auto* e = file.add_enum_type();
    e->set_name("E");
    auto* e0 = e->add_value();
    e0->set_name("E0");
    e0->set_number(0);
    auto* v = file.add_message_type();
    v->set_name("V");
    auto* x = v->add_field();
    x->set_name("x");
    x->set_number(1);
    x->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
    x->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* m = file.add_message_type();
    m->set_name("M");
    auto add_map = [&](const std::string& name, int number,
                       google::protobuf::FieldDescriptorProto::Type type,
                       const std::string& type_name) {
      auto* entry = m->add_nested_type();
      std::string entry_name = name == "values" ? "ValuesEntry" : "KindsEntry";
      entry->set_name(entry_name);
      entry->mutable_options()->set_map_entry(true);
      auto* key = entry->add_field();
      key->set_name("key");
      key->set_number(1);
      key->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
      key->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      auto* value = entry->add_field();
      value->set_name("value");
      value->set_number(2);
      value->set_type(type);
      value->set_type_name(type_name);
      value->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      auto* field = m->add_field();
      field->set_name(name);
      field->set_number(number);
      field->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
      field->set_type_name(".maptest.M." + entry_name);
      field->set_label(google::protobuf::FieldDescriptorProto::LABEL_REPEATED);
    };
    add_map("values", 1, google::protobuf::FieldDescriptorProto::TYPE_MESSAGE,
            ".maptest.V");
    add_map("kinds", 2, google::protobuf::FieldDescriptorProto::TYPE_ENUM,
            ".maptest.E");
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    descriptor_ = pool_.FindMessageTypeByName("maptest.M");
    ASSERT_NE(descriptor_, nullptr);
  }

  std::unique_ptr<google::protobuf::Message> Make(const std::string& bytes) {
    std::unique_ptr<google::protobuf::Message> message(
        factory_.GetPrototype(descriptor_)->New());
    EXPECT_TRUE(message->ParseFromString(bytes));
    return message;
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  const google::protobuf::Descriptor* descriptor_ = nullptr;
};

TEST_F(MapTest, ValuesAreJudgedOneByOne) {
  std::string good = Len(1, Len(1, "a") + Len(2, VarintField(1, 3)));
  EXPECT_TRUE(Refuse(*Make(good + good)));
  std::string bad = Len(1, Len(1, "b") + Len(2, VarintField(7, 3)));
  EXPECT_EQ(ErrorText(Refuse(*Make(good + bad))),
            "maptest.V holds fields this version does not know");
  std::string enum_bad = Len(2, Len(1, "k") + VarintField(2, 5));
  EXPECT_EQ(ErrorText(Refuse(*Make(good + enum_bad))),
            "maptest.M.KindsEntry.value holds an enum value this version does "
            "not know");
}

}  // namespace
}  // namespace qo::protounknown
