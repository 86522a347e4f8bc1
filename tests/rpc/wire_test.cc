// Status mapping, the JSON error object and stream framing.
#include <gtest/gtest.h>

#include "base/io.h"
#include "rpc/envelope.h"
#include "rpc/error.h"

namespace qo::rpc {
namespace {

TEST(StatusMapping, BothWays) {
  struct Row {
    Code code;
    int status;
  };
  const Row rows[] = {
      {Code::kCanceled, 499},          {Code::kUnknown, 500},
      {Code::kInvalidArgument, 400},   {Code::kDeadlineExceeded, 504},
      {Code::kNotFound, 404},          {Code::kAlreadyExists, 409},
      {Code::kPermissionDenied, 403},  {Code::kResourceExhausted, 429},
      {Code::kFailedPrecondition, 400}, {Code::kAborted, 409},
      {Code::kOutOfRange, 400},        {Code::kUnimplemented, 501},
      {Code::kInternal, 500},          {Code::kUnavailable, 503},
      {Code::kDataLoss, 500},          {Code::kUnauthenticated, 401},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HttpStatusOf(row.code), row.status) << CodeName(row.code);
  }
  const std::pair<int, Code> back[] = {
      {400, Code::kInternal},     {401, Code::kUnauthenticated},
      {403, Code::kPermissionDenied}, {404, Code::kUnimplemented},
      {429, Code::kUnavailable},  {502, Code::kUnavailable},
      {503, Code::kUnavailable},  {504, Code::kUnavailable},
      {409, Code::kUnknown},      {500, Code::kUnknown},
      {302, Code::kUnknown},      {999, Code::kUnknown},
  };
  for (const auto& [status, code] : back) {
    EXPECT_EQ(CodeOfHttpStatus(status), code) << status;
  }
}

TEST(ErrorJson, RoundTripWithDetails) {
  WireError wire{Code::kPermissionDenied, "no \"way\"",
                 {{"google.rpc.ErrorInfo", std::string("\0\x01\xfe", 3)},
                  {"x.Empty", ""}}};
  std::string text = ErrorJson(wire);
  EXPECT_EQ(text,
            R"({"code":"permission_denied","message":"no \"way\"","details":)"
            R"([{"type":"google.rpc.ErrorInfo","value":"AAH+"},)"
            R"({"type":"x.Empty","value":""}]})");
  auto back = ParseErrorJson(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, wire.code);
  EXPECT_EQ(back->message, wire.message);
  ASSERT_EQ(back->details.size(), 2u);
  EXPECT_EQ(back->details[0].value, wire.details[0].value);
  EXPECT_EQ(ErrorJson(WireError{Code::kCanceled, "", {}}), R"({"code":"canceled"})");
}

TEST(ErrorJson, ReadsPaddedValuesTypeUrlsAndRefusesMalformed) {
  auto padded = ParseErrorJson(
      R"({"code":"internal","details":[{"type":"type.googleapis.com/a.B",)"
      R"("value":"AAE=","debug":{"x":1}}]})");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->details[0].type, "a.B");
  EXPECT_EQ(padded->details[0].value, std::string("\0\x01", 2));
  for (const char* bad : {"", "[]", "{}", R"({"code":"ok"})", R"({"code":"cancelled"})",
                          R"({"code":1})", R"({"code":"internal","message":3})",
                          R"({"code":"internal","details":{}})",
                          R"({"code":"internal","details":[{"type":"a","value":"!!"}]})"}) {
    EXPECT_FALSE(ParseErrorJson(bad)) << bad;
  }
}

TEST(Errors, WireFormOfHandlerErrors) {
  // A wrapped remote-call error sends its own code and details, and the
  // whole chain's text without the code word.
  Error inner = NewError(Code::kNotFound, "no ticket", {{"a.B", "x"}});
  WireError wire = ToWire(Wrapf(inner, "watching"));
  EXPECT_EQ(wire.code, Code::kNotFound);
  EXPECT_EQ(wire.message, "watching: no ticket");
  EXPECT_EQ(wire.details.size(), 1u);
  EXPECT_EQ(ToWire(inner).message, "no ticket");
  wire = ToWire(Wrapf(Wrapf(Error::Rpc(Code::kUnavailable, "poll down"),
                            "polling ticket T"),
                      "watching"));
  EXPECT_EQ(wire.code, Code::kUnavailable);
  EXPECT_EQ(wire.message, "watching: polling ticket T: poll down");
  wire = ToWire(Wrapf(Error::Rpc(Code::kDeadlineExceeded, ""),
                      "reading the org's anchor"));
  EXPECT_EQ(wire.message, "reading the org's anchor: deadline_exceeded");
  // A plain error is unknown with its text; an ended context keeps its code.
  wire = ToWire(Errorf("disk full"));
  EXPECT_EQ(wire.code, Code::kUnknown);
  EXPECT_EQ(wire.message, "disk full");
  EXPECT_EQ(ToWire(Error::From(kErrDeadlineExceeded)).code, Code::kDeadlineExceeded);
  // From the wire: the code word, the message as the cause, from_server set.
  Error got = FromWire(WireError{Code::kAborted, "try again", {}}, 409);
  EXPECT_EQ(got.Text(), "aborted: try again");
  EXPECT_EQ(got.Causes().at(0).Text(), "try again");
  EXPECT_TRUE(FromServer(Wrapf(got, "calling the qo daemon")));
  EXPECT_FALSE(FromServer(Local(Code::kUnavailable, Errorf("dial"))));
  EXPECT_EQ(Info(got)->http_status, 409);
}

TEST(Envelope, FramesAndEndStream) {
  std::string bytes = Envelope(0, "abc") + Envelope(0, "") +
                      Envelope(kFlagEndStream, EndStreamJson(nullptr));
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\0\0\x03" "abc", 8));
  StringReader source(bytes);
  EnvelopeReader reader(source, 16);
  auto a = reader.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->payload, "abc");
  auto empty = reader.Next();
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->payload, "");
  auto end = reader.Next();
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->flags, kFlagEndStream);
  EXPECT_EQ((*end)->payload, "{}");
  auto eof = reader.Next();
  ASSERT_TRUE(eof);
  EXPECT_FALSE(*eof);
}

TEST(Envelope, DeclaredLengthOverTheCapFailsBeforeReading) {
  // Four gigabytes declared, five bytes present.
  StringReader source(std::string("\0\xff\xff\xff\xff", 5));
  EnvelopeReader reader(source, 1 << 20);
  auto frame = reader.Next();
  ASSERT_FALSE(frame);
  EXPECT_EQ(CodeOf(frame.error()), Code::kResourceExhausted);
}

TEST(Envelope, CutFramesFail) {
  for (std::string cut : {std::string("\0\0", 2), std::string("\0\0\0\0\x05" "ab", 7)}) {
    StringReader source(cut);
    EnvelopeReader reader(source, 100, Code::kInternal);
    auto frame = reader.Next();
    ASSERT_FALSE(frame);
    EXPECT_EQ(CodeOf(frame.error()), Code::kInternal);
  }
}

TEST(EndStream, ErrorAndMetadata) {
  WireError wire{Code::kInvalidArgument, "\"\" is not a ticket id", {}};
  http::Headers trailers;
  trailers.Add("x-a", "1");
  trailers.Add("x-a", "2");
  std::string text = EndStreamJson(&wire, trailers);
  EXPECT_EQ(text,
            R"({"error":{"code":"invalid_argument","message":"\"\" is not a )"
            R"(ticket id"},"metadata":{"x-a":["1","2"]}})");
  auto end = ParseEndStream(text);
  ASSERT_TRUE(end && end->error);
  EXPECT_EQ(end->error->message, wire.message);
  EXPECT_EQ(end->trailers.entries().size(), 2u);
  EXPECT_FALSE(ParseEndStream(R"({"error":{"code":"nope"}})"));
  EXPECT_FALSE(ParseEndStream(R"({"metadata":{"a":"b"}})"));
  auto clean = ParseEndStream("{}");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->error);
}

}  // namespace
}  // namespace qo::rpc
