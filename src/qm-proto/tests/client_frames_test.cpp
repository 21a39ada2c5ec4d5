// Client frames from one message text: the tag, the array form and each frame's field rules,
// with the exact error texts.

#include <gtest/gtest.h>

#include <string>

#include "qm-proto/client_frames.hpp"

namespace qm::proto {
namespace {

// Returns "<read>" when the text reads as a client frame, or the error text otherwise.
std::string error_of(std::string_view text) {
  auto f = client_frame_from_str(text);
  return f ? std::string("<read>") : f.error();
}

// A client object in the object form, spliced into connect frames by connect_with.
constexpr std::string_view kClient = R"("client":{"name":"qm-web","version":"0.1.0","kind":"web"})";

std::string connect_with(std::string_view extra) {
  // Doubled braces are literal braces in the format string; extra goes just before the final
  // brace, so it must begin with a comma.
  return fmt::format(R"({{"type":"connect","protocol":1,{},"device":"d_1","signature":"sig"{}}})", kClient, extra);
}

TEST(ClientFrames, TheTag) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"p1","type":"ping"})", "<read>"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"id":"p1"})", "missing field `type` at line 1 column 11"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: unit value, expected variant identifier at line 1 column 12"},
      {R"({"type":"PING"})",
       "unknown variant `PING`, expected one of `connect`, `pair`, `call`, `ping` at line 1 column 14"},
      {R"({"Type":"ping"})", "missing field `type` at line 1 column 15"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ClientFrame at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ClientFrame at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ClientFrame at line 1 column 4"},
      {"null", "invalid type: unit value, expected internally tagged enum ClientFrame at line 1 column 4"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"{\"type\":\"ping\"}\n", "<read>"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {R"({"type":"ping","x":[[[1,]]]})", "trailing comma at line 1 column 25"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
  // The "ping" tag selects PingFrame in the variant.
  EXPECT_TRUE(std::holds_alternative<PingFrame>(*client_frame_from_str(R"({"type":"ping"})")));
}

TEST(ClientFrames, ArrayForms) {
  // In the array form the first element is the tag and the frame's fields follow by position.
  auto ping = client_frame_from_str(R"(["ping","k3"])");
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(std::get<PingFrame>(*ping).id, "k3");

  auto call = client_frame_from_str(R"(["call","c1","snapshot"])");
  ASSERT_TRUE(call) << call.error();
  // Arguments left out of the array form read as null.
  EXPECT_TRUE(std::get<CallFrame>(*call).args.is_null());

  auto pair = client_frame_from_str(R"(["pair","c","n",null,"k"])");
  ASSERT_TRUE(pair) << pair.error();
  // Pair positions are code, name, kind, publicKey, account, so "k" at the fourth field position
  // is the public key.
  EXPECT_EQ(std::get<PairFrame>(*pair).public_key, "k");

  // The client is itself a three-element array of name, version and kind, and last_seq takes the
  // sixth field position.
  auto connect = client_frame_from_str(R"(["connect",1,["w","1","cli"],"d","a","s",5,"e"])");
  ASSERT_TRUE(connect) << connect.error();
  const auto& c = std::get<ConnectFrame>(*connect);
  EXPECT_EQ(c.client.kind, ClientKind::cli);
  EXPECT_EQ(c.last_seq, 5u);

  // Lengths in these errors count only the elements after the tag: ["call","c1"] has one field
  // after "call" and is reported as length 1.
  const std::pair<std::string, std::string> cases[] = {
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["ping"])", "invalid length 0, expected struct variant ClientFrame::Ping with 1 element"},
      {R"(["ping","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["call","c1"])", "invalid length 1, expected struct CallFrame with 4 elements"},
      {R"(["pair","c","n",null])", "invalid length 3, expected struct PairFrame with 5 elements"},
      {R"(["connect",1,["w","1","cli"],"d",null,"s",null])", "invalid length 6, expected struct ConnectFrame with 7 elements"},
      {R"(["connect",1,["w","1"],"d",null,"s",null,null])",
       "invalid length 2, expected struct ClientInfo with 3 elements"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(ClientFrames, Connect) {
  // Built with no extra fields, so account, lastSeq and epoch are all absent.
  auto plain = client_frame_from_str(connect_with(""));
  ASSERT_TRUE(plain) << plain.error();
  const auto& c = std::get<ConnectFrame>(*plain);
  EXPECT_EQ(c.protocol, 1u);
  EXPECT_EQ(c.client.name, "qm-web");
  EXPECT_EQ(c.client.version, "0.1.0");
  EXPECT_EQ(c.client.kind, ClientKind::web);
  EXPECT_EQ(c.device, "d_1");
  EXPECT_EQ(c.signature, "sig");
  EXPECT_FALSE(c.account);
  EXPECT_FALSE(c.last_seq);  // a fresh start
  EXPECT_FALSE(c.epoch);

  // The key is the camelCase "lastSeq", and its value here is the largest u64.
  auto resumed = client_frame_from_str(connect_with(R"(,"lastSeq":18446744073709551615,"epoch":"e1","account":"t")"));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(std::get<ConnectFrame>(*resumed).last_seq, 18446744073709551615u);
  EXPECT_EQ(std::get<ConnectFrame>(*resumed).epoch, "e1");
  EXPECT_EQ(std::get<ConnectFrame>(*resumed).account, "t");

  // Varies only the client kind, giving protocol 2 and the other fields fixed.
  auto kind = [](std::string_view k) {
    return error_of(fmt::format(R"({{"type":"connect","protocol":2,"client":{{"name":"n","version":"v","kind":{}}},)"
                                R"("device":"d","signature":"s"}})",
                                k));
  };
  // A kind may be a plain string or a single-key map whose value is null or an empty map; an
  // integer value, an empty map or two keys are refused, and names are case-sensitive.
  EXPECT_EQ(kind(R"("phone")"), "<read>");
  EXPECT_EQ(kind(R"({"phone":null})"), "<read>");
  EXPECT_EQ(kind(R"({"phone":{}})"), "<read>");
  EXPECT_EQ(kind(R"("tablet")"), "unknown variant `tablet`, expected one of `web`, `phone`, `cli`, `channel`");
  EXPECT_EQ(kind(R"("Web")"), "unknown variant `Web`, expected one of `web`, `phone`, `cli`, `channel`");
  EXPECT_EQ(kind("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(kind(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(kind(R"({"web":null,"cli":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(kind(R"({"web":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(std::get<ConnectFrame>(*client_frame_from_str(
                                       R"({"type":"connect","protocol":1,"client":{"name":"n","version":"v",)"
                                       R"("kind":{"channel":{}}},"device":"d","signature":"s"})"))
                .client.kind,
            ClientKind::channel);

  // Protocol is a u32, so 4294967295 reads and 4294967296 is refused; 1.0 and 1e0 are floating
  // point and refused even though whole. A lastSeq one past the u64 range is read as floating
  // point and refused as 18446744073709552000.0. The optional lastSeq, epoch and account accept
  // null, but a required string such as signature does not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"connect"})", "missing field `protocol`"},
      {R"({"type":"connect","protocol":1})", "missing field `client`"},
      {connect_with(R"(,"protocol":1)"), "duplicate field `protocol`"},
      {R"({"type":"connect","protocol":4294967295,"client":["n","v","web"],"device":"d","signature":"s"})", "<read>"},
      {R"({"type":"connect","protocol":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"connect","protocol":1e0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"connect","protocol":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"connect","protocol":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"connect","protocol":"1"})", "invalid type: string \"1\", expected u32"},
      {connect_with(R"(,"lastSeq":-1)"), "invalid value: integer `-1`, expected u64"},
      {connect_with(R"(,"lastSeq":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {connect_with(R"(,"lastSeq":2.5)"), "invalid type: floating point `2.5`, expected u64"},
      {connect_with(R"(,"lastSeq":null,"epoch":null,"account":null)"), "<read>"},
      {connect_with(R"(,"epoch":3)"), "invalid type: integer `3`, expected a string"},
      {R"({"type":"connect","protocol":1,"client":{"name":"n","version":"v"},"device":"d","signature":"s"})",
       "missing field `kind`"},
      {R"({"type":"connect","protocol":1,"client":"web","device":"d","signature":"s"})",
       "invalid type: string \"web\", expected struct ClientInfo"},
      {R"({"type":"connect","protocol":1,"client":["n","v","web"],"device":"d","signature":null})",
       "invalid type: unit value, expected a string"},
      {R"({"type":"connect","protocol":1,"client":["n","v","web"],"device":"d"})", "missing field `signature`"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(ClientFrames, Pair) {
  // Only code and publicKey are required; the key is the camelCase "publicKey".
  auto minimal = client_frame_from_str(R"({"type":"pair","code":"c","publicKey":"k"})");
  ASSERT_TRUE(minimal) << minimal.error();
  const auto& p = std::get<PairFrame>(*minimal);
  EXPECT_EQ(p.code, "c");
  // An absent name reads as an empty string, yet an explicit null name is refused below.
  EXPECT_EQ(p.name, "");
  EXPECT_FALSE(p.kind);
  EXPECT_EQ(p.public_key, "k");
  EXPECT_FALSE(p.account);

  auto full = client_frame_from_str(R"({"type":"pair","code":"c","name":"Phone","kind":"web","publicKey":"k","account":"t"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(std::get<PairFrame>(*full).name, "Phone");
  EXPECT_EQ(std::get<PairFrame>(*full).kind, "web");
  EXPECT_EQ(std::get<PairFrame>(*full).account, "t");

  // Unlike the connect kind, a pair's kind is free text, so any string or null reads. Key matching
  // is case-sensitive, so "publickey" is just an ignored unknown key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"pair","code":"c","publicKey":"k","kind":null,"account":null})", "<read>"},
      {R"({"type":"pair","code":"c","publicKey":"k","kind":"anything at all"})", "<read>"},
      {R"({"type":"pair","code":"c","publicKey":"k","name":null})", "invalid type: unit value, expected a string"},
      {R"({"type":"pair","publicKey":"k"})", "missing field `code`"},
      {R"({"type":"pair","code":"c"})", "missing field `publicKey`"},
      {R"({"type":"pair","code":"c","publicKey":"k","publickey":1})", "<read>"},
      {R"({"type":"pair","code":"c","code":"c","publicKey":"k"})", "duplicate field `code`"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(ClientFrames, Call) {
  // Unknown keys such as "extra" are ignored, and absent args read as null.
  auto bare = client_frame_from_str(R"({"type":"call","id":"c1","op":"snapshot","extra":[1,2]})");
  ASSERT_TRUE(bare) << bare.error();
  const auto& c = std::get<CallFrame>(*bare);
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.op, "snapshot");
  EXPECT_TRUE(c.args.is_null());
  EXPECT_FALSE(c.idempotency_key);

  // Arguments keep their kind and key order; a repeated key inside them keeps its first place
  // and takes the later value.
  auto full = client_frame_from_str(
      R"({"args":{"z":1,"a":[true,-2,1.5],"z":3},"idempotencyKey":"k1","op":"message.send","id":"c2","type":"call"})");
  ASSERT_TRUE(full) << full.error();
  // Writing the arguments back shows z in its first place with its later value, 3.
  EXPECT_EQ(to_json(std::get<CallFrame>(*full).args), R"({"z":3,"a":[true,-2,1.5]})");
  EXPECT_EQ(std::get<CallFrame>(*full).idempotency_key, "k1");

  auto null_args = client_frame_from_str(R"({"type":"call","id":"c1","op":"x","args":null,"idempotencyKey":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(std::get<CallFrame>(*null_args).args.is_null());
  EXPECT_FALSE(std::get<CallFrame>(*null_args).idempotency_key);
  // Arguments may be any JSON kind, here a plain string.
  auto list_args = client_frame_from_str(R"({"type":"call","id":"c1","op":"x","args":"text"})");
  ASSERT_TRUE(list_args);
  EXPECT_EQ(std::get<CallFrame>(*list_args).args, Value("text"));

  // Duplicate keys are refused at the frame's own level, even for args, although a repeated key
  // inside the arguments is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"call","id":"c1","id":"c2","op":"x"})", "duplicate field `id`"},
      {R"({"type":"call","op":"x"})", "missing field `id`"},
      {R"({"type":"call","id":"c1"})", "missing field `op`"},
      {R"({"type":"call","id":7,"op":"x"})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"call","id":"c1","op":"x","args":{},"args":{}})", "duplicate field `args`"},
      {R"({"type":"call","id":"c1","op":"x","idempotencyKey":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
}

TEST(ClientFrames, Ping) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"ping"})", "<read>"},
      {R"({"type":"ping","id":null})", "<read>"},
      {R"({"type":"ping","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"ping","id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text;
  EXPECT_FALSE(std::get<PingFrame>(*client_frame_from_str(R"({"type":"ping","id":null})")).id);
}

TEST(ClientFrames, NestingLimitCoversEveryEntry) {
  // The outer object plus 126 arrays makes 127 levels of nesting, which reads.
  std::string deep_ok = R"({"type":"ping","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(error_of(deep_ok), "<read>");
  // A 128th level is refused where it is entered: the 19-character prefix ends at column 19, so
  // the 127th bracket sits at column 146, the column the error names.
  std::string too_deep = R"({"type":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 146");
}

}  // namespace
}  // namespace qm::proto
