// The admin socket's request and reply lines: golden bytes, the reading rules and their texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/admin_protocol.hpp"

namespace qm::proto {
namespace {

// Returns the reader's error text, or "<read>" when the line parses, so a case that unexpectedly
// succeeds shows a visible marker instead of an empty string.
std::string request_error(std::string_view line) {
  auto r = admin_request_from_str(line);
  return r ? std::string("<read>") : r.error();
}

// Each command appears once, some with optional fields both present and absent. The expected lines
// show that "cmd" is written first, then the fields in declared order, and that an absent optional
// field is written as null rather than dropped.
TEST(AdminRequestLine, GoldenBytesForEveryCommand) {
  struct Case {
    AdminRequest request;
    std::string line;
  };
  // The input object keeps the insertion order z before a, unsorted, and escapes the quote and
  // newline. The limit 4294967295 is the largest u32.
  const std::vector<Case> cases = {
      {admin::Ping{}, R"({"cmd":"ping"})"},
      {admin::Status{}, R"({"cmd":"status"})"},
      {admin::PairNew{"device", std::nullopt, std::nullopt}, R"({"cmd":"pair-new","kind":"device","channel":null,"scope":null})"},
      {admin::PairNew{"chat", "slack", std::vector<std::string>{"read", "chat"}},
       R"({"cmd":"pair-new","kind":"chat","channel":"slack","scope":["read","chat"]})"},
      {admin::PairNew{"chat", "telegram", std::vector<std::string>{}},
       R"({"cmd":"pair-new","kind":"chat","channel":"telegram","scope":[]})"},
      {admin::Devices{}, R"({"cmd":"devices"})"},
      {admin::Revoke{"dev-1"}, R"({"cmd":"revoke","id":"dev-1"})"},
      {admin::Approvals{}, R"({"cmd":"approvals"})"},
      {admin::Answer{"ap-1", false}, R"({"cmd":"answer","id":"ap-1","allow":false})"},
      {admin::Cut{}, R"({"cmd":"cut"})"},
      {admin::Uncut{}, R"({"cmd":"uncut"})"},
      {admin::ApprovalRequest{"c1", "Bash", Value()}, R"({"cmd":"approval-request","conversation":"c1","tool":"Bash","input":null})"},
      {admin::ApprovalRequest{"c1", "Bash", Value(Object{{"z", Value(1)}, {"a", Value("l\"s\n")}})},
       R"({"cmd":"approval-request","conversation":"c1","tool":"Bash","input":{"z":1,"a":"l\"s\n"}})"},
      {admin::PaneEvent{"s1", "stop", std::nullopt}, R"({"cmd":"pane-event","session":"s1","kind":"stop","message":null})"},
      {admin::PaneEvent{"s1", "notify", "wants ✓"}, R"({"cmd":"pane-event","session":"s1","kind":"notify","message":"wants ✓"})"},
      {admin::Audit{std::nullopt}, R"({"cmd":"audit","limit":null})"},
      {admin::Audit{4294967295u}, R"({"cmd":"audit","limit":4294967295})"},
      {admin::Shutdown{}, R"({"cmd":"shutdown"})"},
  };
  for (const auto& c : cases) {
    const std::string line = write_admin_request_line(c.request);
    // The writer ends every line with a newline.
    EXPECT_EQ(line, c.line + "\n");
    // What is written reads back to the same line.
    auto back = admin_request_from_str(line);
    ASSERT_TRUE(back) << c.line << ": " << back.error();
    // Written, read back and written again, the line must come out as the same bytes.
    EXPECT_EQ(write_admin_request_line(*back), line);
  }
}

// In the object form, fields may come in any order and unknown keys are ignored. In the array
// form, the command word comes first and the fields follow by position.
TEST(AdminRequestLine, ReadsObjectAndArrayForms) {
  auto r = admin_request_from_str(R"({"id":"d","cmd":"revoke"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<admin::Revoke>(*r).id, "d");

  // "x" and "kind" are not fields of status and are skipped; the trailing newline is accepted.
  r = admin_request_from_str(R"({"cmd":"status","x":1,"kind":"device"})" "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<admin::Status>(*r));

  // Missing channel and scope read as absent and are written back as explicit nulls.
  r = admin_request_from_str(R"({"cmd":"pair-new","kind":"device"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write_admin_request_line(*r), R"({"cmd":"pair-new","kind":"device","channel":null,"scope":null})" "\n");

  // A missing input reads as a null Value.
  r = admin_request_from_str(R"({"cmd":"approval-request","tool":"t","conversation":"c"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<admin::ApprovalRequest>(*r).input.is_null());
  EXPECT_EQ(write_admin_request_line(*r), R"({"cmd":"approval-request","conversation":"c","tool":"t","input":null})" "\n");

  r = admin_request_from_str(R"(["revoke","d2"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<admin::Revoke>(*r).id, "d2");
  r = admin_request_from_str(R"(["answer","a",true])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<admin::Answer>(*r).allow);
  // The fields go by position: kind "chat", channel null (absent), scope ["x"].
  r = admin_request_from_str(R"(["pair-new","chat",null,["x"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<admin::PairNew>(*r).scope, std::vector<std::string>{"x"});
  // A trailing optional element may be left off in the array form, so ["audit"] reads with no
  // limit. ["pane-event"] is refused in the cases below, since session and kind are required.
  r = admin_request_from_str(R"(["audit"])");
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<admin::Audit>(*r).limit);
  r = admin_request_from_str(R"(["pane-event","s","k"])");
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<admin::PaneEvent>(*r).message);
  // White space before and after the value, \r\n included, is accepted.
  r = admin_request_from_str("  {\"cmd\":\"ping\"} \t\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<admin::Ping>(*r));
}

// Error texts are compared exactly, so their wording and positions are part of what the reader
// must keep.
TEST(AdminRequestLine, Refusals) {
  const std::string words =
      "one of `ping`, `status`, `pair-new`, `devices`, `revoke`, `approvals`, `answer`, `cut`, `uncut`, "
      "`approval-request`, `pane-event`, `audit`, `shutdown`";
  struct Case {
    std::string line;
    std::string error;
  };
  // Positions are columns in the line. For {"cmd":"Ping"}, the closing quote of Ping is column 13.
  // Errors raised inside a variant's fields, such as those of answer, come without a position. In
  // the array form, a length counts only the elements after the command word, so ["ping",1] has
  // length 1. 4294967296 is 2^32, one past the u32 range.
  const Case cases[] = {
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum AdminRequest at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AdminRequest at line 1 column 1"},
      {R"({"cmd":"Ping"})", "unknown variant `Ping`, expected " + words + " at line 1 column 13"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"id":"x"})", "missing field `cmd` at line 1 column 10"},
      {R"({"cmd":"ping","cmd":"ping"})", "duplicate field `cmd` at line 1 column 19"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {R"(["revoke"])", "invalid length 0, expected struct variant AdminRequest::Revoke with 1 element"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["ping",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["pair-new"])", "invalid length 0, expected struct variant AdminRequest::PairNew with 3 elements"},
      {R"(["answer","a"])", "invalid length 1, expected struct variant AdminRequest::Answer with 2 elements"},
      {R"(["approval-request","c"])",
       "invalid length 1, expected struct variant AdminRequest::ApprovalRequest with 3 elements"},
      {R"(["pane-event"])", "invalid length 0, expected struct variant AdminRequest::PaneEvent with 3 elements"},
      {R"(["revoke","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"answer","id":"a","allow":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"cmd":"answer","id":"a"})", "missing field `allow`"},
      {R"({"cmd":"answer"})", "missing field `id`"},
      {R"({"cmd":"revoke","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"cmd":"revoke","id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"pair-new","kind":"chat","scope":"read"})", "invalid type: string \"read\", expected a sequence"},
      {R"({"cmd":"audit","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"audit","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"audit","limit":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"cmd":"pane-event","kind":"k"})", "missing field `session`"},
      {R"({"cmd":"ping"}{"cmd":"ping"})", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error(c.line), c.error) << c.line;
}

TEST(ResponseLine, WritingAndReading) {
  // Absent error and null data are omitted, leaving {"ok":true}.
  EXPECT_EQ(write_response_line(Response{true, std::nullopt, Value()}), "{\"ok\":true}\n");
  EXPECT_EQ(write_response_line(Response{false, "bad request: x", Value()}), "{\"ok\":false,\"error\":\"bad request: x\"}\n");
  EXPECT_EQ(write_response_line(Response{true, std::nullopt, Value(Object{{"n", Value(2)}})}),
            "{\"ok\":true,\"data\":{\"n\":2}}\n");
  // The writer writes what it holds.
  EXPECT_EQ(write_response_line(Response{true, "odd", Value(false)}), "{\"ok\":true,\"error\":\"odd\",\"data\":false}\n");

  struct Case {
    std::string line;
    std::string result;  // the reply written back, or the error
  };
  // Each line is read and then written again. Explicit nulls are dropped, unknown keys are
  // ignored, and keys come out in the order ok, error, data. The array form fills ok, error and
  // data by position, with trailing elements optional. Errors at the whole-value level report line
  // and column, for example column 2 for "[]".
  const Case cases[] = {
      {R"({"ok":true})", R"({"ok":true})"},
      {R"({"ok":true,"error":null,"data":null})", R"({"ok":true})"},
      {R"({"data":[1],"x":{},"ok":false,"error":"e"})", R"({"ok":false,"error":"e","data":[1]})"},
      {R"([true])", R"({"ok":true})"},
      {R"([false,"e"])", R"({"ok":false,"error":"e"})"},
      {R"([true,null,{"a":1}])", R"({"ok":true,"data":{"a":1}})"},
      {"{\"ok\":true}\r\n", R"({"ok":true})"},
      {"[]", "invalid length 0, expected struct Response with 3 elements at line 1 column 2"},
      {R"({"error":"x"})", "missing field `ok` at line 1 column 13"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok` at line 1 column 15"},
      {R"({"ok":true,"data":1,"data":2})", "duplicate field `data` at line 1 column 26"},
      {R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"ok":true,"error":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected struct Response at line 1 column 1"},
      {R"({"ok":true} {"ok":true})", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = response_from_str(c.line);
    // Each case's expected text is either the rewritten reply or the error, compared as one
    // string.
    EXPECT_EQ(r ? to_json(*r) : r.error(), c.result) << c.line;
  }
}

TEST(LineEncoderDeathTest, AnEncodingThatCannotBeReadStopsTheProgram) {
  // The byte 0xff alone is not valid UTF-8. Writing it ends the process, and the death test
  // matches the text printed on the way out.
  EXPECT_DEATH(write_response_line(Response{false, std::string("\xff"), Value()}), "control messages always serialize");
}

}  // namespace
}  // namespace qm::proto
