// Result frames and error bodies: their writing, their reading back from stored text, and the
// answer to a repeated keyed call built from that text.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/call_result.hpp"

namespace qm::proto {
namespace {

// Writes a frame into a fresh string so its exact text can be compared.
std::string written(const ResultFrame& f) {
  std::string out;
  write_result_frame(f, out);
  return out;
}

// Builds an error frame: ok false with an error body and no result.
ResultFrame failure(std::string id, ErrorCode code, std::string message) {
  ResultFrame f;
  f.id = std::move(id);
  f.ok = false;
  f.error = ErrorBody{code, std::move(message)};
  return f;
}

TEST(CallResults, WrittenWithOnlyWhatIsPresent) {
  Object result{{"n", Value(1)}, {"list", Value(Value::Array{Value("a")})}};
  // A result that is present but null is written as "result":null, which differs from having no
  // result at all.
  EXPECT_EQ(written(result_frame_ok("c1", Value(result))), R"({"id":"c1","ok":true,"result":{"n":1,"list":["a"]}})");
  EXPECT_EQ(written(result_frame_ok("c1", Value())), R"({"id":"c1","ok":true,"result":null})");
  EXPECT_EQ(written(failure("c2", ErrorCode::rate_limited, "slow down")),
            R"({"id":"c2","ok":false,"error":{"code":"rate_limited","message":"slow down"}})");
  // With neither result nor error, only id and ok are written; deduped appears only once it is
  // true.
  ResultFrame bare;
  bare.id = "c3";
  bare.ok = true;
  EXPECT_EQ(written(bare), R"({"id":"c3","ok":true})");
  bare.deduped = true;
  EXPECT_EQ(written(bare), R"({"id":"c3","ok":true,"deduped":true})");

  // Both writers append to out, so the body and the code land one after the other in the same
  // string.
  std::string out;
  write_error_body({ErrorCode::not_found, "no such conversation"}, out);
  write_error_code(ErrorCode::internal, out);
  EXPECT_EQ(out, R"({"code":"not_found","message":"no such conversation"}"internal")");
}

TEST(CallResults, ErrorCodeWordsInOrder) {
  // The words must follow the enum's declaration order, since index i is checked against the
  // code's underlying value i.
  const char* words[] = {"unauthorized", "forbidden", "bad_request", "not_found", "rate_limited",
                         "expired",      "conflict",  "unavailable", "internal"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    auto code = read_error_code(words[i]);
    ASSERT_TRUE(code) << words[i];
    EXPECT_EQ(static_cast<std::size_t>(*code), i);
    std::string out;
    write_error_code(*code, out);
    EXPECT_EQ(out, std::string("\"") + words[i] + "\"");
  }
  // Reading is case-sensitive, and the refusal lists every accepted word in enum order.
  EXPECT_EQ(read_error_code("Forbidden").error(),
            "unknown variant `Forbidden`, expected one of `unauthorized`, `forbidden`, `bad_request`, `not_found`, "
            "`rate_limited`, `expired`, `conflict`, `unavailable`, `internal`");
}

TEST(CallResults, ReadingStoredText) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Reading stored text refuses duplicate keys and trailing characters, allows trailing whitespace
  // and ignores an unknown "type" key. Errors carry the line and column where they were found. The
  // array form has five positions (id, ok, result, error, deduped); two are enough, since the last
  // three are optional. An error code may also take the single-key map form.
  const Case cases[] = {
      {R"({"type":"result","ok":true,"id":"k","result":[1]})", ""},
      {R"(["k",true])", ""},
      {R"({"id":"k","ok":false,"error":{"code":{"bad_request":null},"message":"m"}})", ""},
      {R"({"id":"k","ok":false,"error":["conflict","m"]})", ""},
      {"{\"id\":\"k\",\"ok\":true} \n", ""},
      {R"({"id":"k","result":1})", "missing field `ok` at line 1 column 21"},
      {R"({"ok":true})", "missing field `id` at line 1 column 11"},
      {R"({"id":"k","ok":true,"result":1,"result":2})", "duplicate field `result` at line 1 column 39"},
      {R"({"id":"k","ok":false,"error":{"code":2,"message":"m"}})", "expected value at line 1 column 38"},
      {R"({"id":"k","ok":false,"error":{"code":"Forbidden","message":"m"}})",
       "unknown variant `Forbidden`, expected one of `unauthorized`, `forbidden`, `bad_request`, `not_found`, "
       "`rate_limited`, `expired`, `conflict`, `unavailable`, `internal` at line 1 column 48"},
      {R"({"id":"k","ok":false,"error":{"code":"conflict"}})", "missing field `message` at line 1 column 48"},
      {R"({"id":"k","ok":false,"error":["conflict"]})",
       "invalid length 1, expected struct ErrorBody with 2 elements at line 1 column 41"},
      {R"(["k"])", "invalid length 1, expected struct ResultFrame with 5 elements at line 1 column 5"},
      {R"(["k",true,null,null,null,1])", "trailing characters at line 1 column 26"},
      {R"("k")", "invalid type: string \"k\", expected struct ResultFrame at line 1 column 3"},
      {R"({"id":"k","ok":true}x)", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto r = result_frame_from_str(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto coded = result_frame_from_str(R"({"id":"k","ok":false,"error":{"code":{"bad_request":null},"message":"m"}})");
  // The map form {"bad_request":null} reads as the plain code.
  EXPECT_EQ(coded->error->code, ErrorCode::bad_request);
  auto shortest = result_frame_from_str(R"(["k",true])");
  EXPECT_TRUE(shortest->ok);
  // With only id and ok given, result, error and deduped are all absent.
  EXPECT_FALSE(shortest->result);
  EXPECT_FALSE(shortest->error);
  EXPECT_FALSE(shortest->deduped);
}

// A keyed call runs once; its frame is stored, and every repeat is answered from that text.
TEST(CallResults, RepeatedCallIsAnsweredFromStoredText) {
  // Covers an object result, a null result, an empty array result and a failure.
  const ResultFrame firsts[] = {
      result_frame_ok("c1", Value(Object{{"id", Value("m_9")}})),
      result_frame_ok("c1", Value()),  // a null result keeps its key through the stored text
      result_frame_ok("c1", Value(Value::Array{})),
      failure("c1", ErrorCode::conflict, "already closed"),  // failures stay failures
  };
  for (const ResultFrame& first : firsts) {
    std::string stored = stored_result_text(first);
    // The stored text is exactly the written frame, so no second format has to be kept in step.
    EXPECT_EQ(stored, written(first));
    auto again = answer_from_stored(stored, "c2");
    ASSERT_TRUE(again) << stored;
    // A second answer from the same stored text checks that each answer is built afresh and that
    // the text is left as it was.
    auto later = answer_from_stored(stored, "c3");
    ASSERT_TRUE(later);
    EXPECT_EQ(again->id, "c2");
    EXPECT_EQ(again->deduped, true);
    EXPECT_EQ(again->ok, first.ok);
    EXPECT_EQ(again->result, first.result);
    EXPECT_EQ(again->error.has_value(), first.error.has_value());

    // The answers differ from the first frame, and from each other, only in id and deduped.
    std::string expected = written(first);
    // The dedup mark goes just before the final brace, where the writer puts it last.
    expected.insert(expected.size() - 1, R"(,"deduped":true)");
    // Offset 7 is where "c1" starts in {"id":"c1" (brace, quote, i, d, quote, colon, quote), so
    // replacing two characters there swaps in the new id.
    EXPECT_EQ(written(*again), std::string(expected).replace(7, 2, "c2")) << stored;
    EXPECT_EQ(written(*later), std::string(expected).replace(7, 2, "c3")) << stored;
  }
}

TEST(CallResults, StoredTextNeverHoldsTheDedupMarkAndOddTextsAreHandled) {
  ResultFrame answered = result_frame_ok("c1", Value(true));
  answered.deduped = true;
  // The stored text drops the dedup mark even when the frame carries it, so every answer sets it
  // anew.
  EXPECT_EQ(stored_result_text(answered), R"({"id":"c1","ok":true,"result":true})");

  // A stored deduped of false is overwritten to true in the answer.
  auto from_false = answer_from_stored(R"({"id":"c0","ok":true,"deduped":false})", "c5");
  ASSERT_TRUE(from_false);
  EXPECT_EQ(written(*from_false), R"({"id":"c5","ok":true,"deduped":true})");

  // Stored text in the short array form is answered in the object form.
  auto from_array = answer_from_stored(R"(["c0",true])", "c5");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(written(*from_array), R"({"id":"c5","ok":true,"deduped":true})");

  // A parsed value reads the same way: a given null result stays present, a missing one is absent.
  auto tree_null = read_json_value<ResultFrame>(json_value_from_str(R"({"id":"k","ok":true,"result":null})").value());
  ASSERT_TRUE(tree_null) << tree_null.error();
  EXPECT_EQ(tree_null->result, Value());
  auto tree_absent = read_json_value<ResultFrame>(json_value_from_str(R"(["k",true])").value());
  ASSERT_TRUE(tree_absent) << tree_absent.error();
  EXPECT_FALSE(tree_absent->result);

  // Unreadable stored text: no answer, so the call runs again.
  EXPECT_FALSE(answer_from_stored(R"({"id":"c0","result":1})", "c5"));
  EXPECT_FALSE(answer_from_stored("", "c5"));
}

}  // namespace
}  // namespace qm::proto
