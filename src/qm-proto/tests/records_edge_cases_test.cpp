// Edge cases across the wire records that the per-record tests leave open: non-UTF-8 admin
// request lines, repeated keys inside unions and free-form values, refused word forms.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/admin_protocol.hpp"
#include "qm-proto/agent_snapshot.hpp"
#include "qm-proto/call_result.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/stored_grant.hpp"

namespace qm::proto {
namespace {

template <class R>
std::string error_or_read(const R& r) {
  return r ? std::string("<read>") : r.error();
}

// The hub answers a request line it cannot read with "bad request: " and the reader's text, and
// writes that reply with the one line encoder. A line holding bytes that are no UTF-8 must be
// refused with a text the encoder can write, not quoted raw into it (the encoder would stop the hub).
TEST(AdminRequestLineEdges, ARequestThatIsNoUtf8IsRefusedWithAWritableText) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"cmd\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"cmd\":\"revoke\",\"id\":\"d\xC3\x28\"}", "invalid unicode code point at line 1 column 26"},
      {"{\"cmd\":\"ping\",\"x\xff\":1}", "invalid unicode code point at line 1 column 18"},
      {"[\"pane-event\",\"s\",\"k\",\"\xE2\x9C\"]", "invalid unicode code point at line 1 column 26"},
  };
  for (const auto& [line, error] : cases) {
    auto r = admin_request_from_str(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error(), error);
    Response refusal{false, "bad request: " + r.error(), Value()};
    EXPECT_EQ(write_response_line(refusal), "{\"ok\":false,\"error\":\"bad request: " + error + "\"}\n");
  }
  // Non-ASCII text that is UTF-8 reads as before.
  auto ok = admin_request_from_str("{\"cmd\":\"pane-event\",\"session\":\"s\",\"kind\":\"k\",\"message\":\"\xE2\x9C\x93\"}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::get<admin::PaneEvent>(*ok).message, "\xE2\x9C\x93");
}

// The tagged unions collect their entries with repeated keys kept, so that a field given twice is
// refused; nested records are held to the same rule, while free JSON values take the later value.
TEST(TaggedUnionEdges, RepeatedKeysInsideCollectedEntries) {
  const std::string head = R"({"type":"connect","protocol":1,"device":"d","signature":"s","client":)";
  EXPECT_EQ(error_or_read(client_frame_from_str(head + R"({"name":"n","version":"v","kind":"web","kind":"cli"}})")),
            "duplicate field `kind`");
  EXPECT_EQ(error_or_read(client_frame_from_str(head + R"({"name":"n","version":"v","kind":{"web":null,"web":null}}})")),
            "invalid value: map, expected map with a single key");

  auto call = client_frame_from_str(R"({"type":"call","id":"c","op":"x","args":{"a":{"b":1,"c":0,"b":2}}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(to_json(std::get<CallFrame>(*call).args), R"({"a":{"b":2,"c":0}})");

  auto ask = admin_request_from_str(R"({"cmd":"approval-request","conversation":"c","tool":"t","input":{"a":1,"a":[2]}})");
  ASSERT_TRUE(ask) << ask.error();
  EXPECT_EQ(write_admin_request_line(*ask),
            R"({"cmd":"approval-request","conversation":"c","tool":"t","input":{"a":[2]}})" "\n");
}

// An error code read from stored text: any kind other than a string or a one-entry object whose
// value is null is refused.
TEST(CallResultEdges, ErrorCodeFormsThatAreRefused) {
  auto code_error = [](std::string_view code) {
    return error_or_read(
        result_frame_from_str(fmt::format(R"({{"id":"k","ok":false,"error":{{"code":{},"message":"m"}}}})", code)));
  };
  EXPECT_EQ(code_error("{}"), "expected value at line 1 column 39");
  EXPECT_EQ(code_error(R"({"bad_request":null,"conflict":null})"), "expected value at line 1 column 56");
  EXPECT_EQ(code_error("null"), "expected value at line 1 column 38");
  EXPECT_EQ(code_error(R"({"bad_request":1})"), "invalid type: integer `1`, expected unit at line 1 column 53");
  // A stored null result, also in the array form, stays present.
  auto arr = result_frame_from_str(R"(["k",true,null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->result, Value());
}

TEST(LocalRecordEdges, NullsAndRangesOutsideTheOptionalFields) {
  EXPECT_EQ(error_or_read(stored_grant_from_slice(
                R"({"token":"t","id":"i","api":"a","toolsets":[],"created_at":-9223372036854775809})")),
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 79");
  EXPECT_EQ(error_or_read(stored_grant_from_slice(R"({"token":"t","id":"i","api":"a","toolsets":[],"created_at":null})")),
            "invalid type: unit value, expected i64 at line 1 column 63");

  const std::string rest = R"("estop":false,"pending":[],"allowed":0,"denied":0)";
  auto snapshot = [&](std::string_view extra) {
    return error_or_read(read_agent_snapshot(json_value_from_str(fmt::format(R"({{"mode":"ask",{},{}}})", rest, extra)).value()));
  };
  EXPECT_EQ(snapshot(R"("sessions":null)"), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(snapshot(R"("sessions":[],"trusted_session":5)"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(snapshot(R"("sessions":[],"trusted_secs_left":1.5)"), "invalid type: floating point `1.5`, expected u64");
}

}  // namespace
}  // namespace qm::proto
