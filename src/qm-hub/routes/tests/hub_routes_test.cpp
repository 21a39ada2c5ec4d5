// The info and pairing routes over a real listener, driven by a raw HTTP client.
#include <gtest/gtest.h>

#include "db_access.hpp"
#include "routes_server.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using testing::Answer;
using testing::parse_answer;
using testing::RoutesServer;

// A 65-byte key whose first byte is 0x04 followed by 64 equal bytes, the length the route demands
// per the error text tested below; only its shape matters here.
const std::string kDeviceKey = base64url_encode(std::string(1, '\x04') + std::string(64, '\x11'));

// Builds a pair request body with every field the route reads; callers vary only the code or the
// key so that one failure is hit at a time.
std::string pair_body(const std::string& code, const std::string& key = kDeviceKey) {
  return qm::proto::to_json(Value(Object{{"code", code}, {"name", "Browser"}, {"kind", "web"}, {"publicKey", key}}));
}

TEST(InfoRoute, WhoTheHubIsInKeyOrder) {
  RoutesServer s;
  Answer a = s.get("/v1/info");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  const std::string box_key = base64url_encode(s.hub->box_public_key());
  // 87 characters is 65 bytes in base64url without padding (65 × 4 / 3 rounded up), so the box key
  // has the same 65-byte size as device keys.
  EXPECT_EQ(box_key.size(), 87u);
  // Compared as one whole string, so the field order and the null relay are checked as well as the
  // values.
  EXPECT_EQ(a.body, R"({"protocol":1,"version":"0.1.0","box":")" + s.hub->box_id() + R"(","boxKey":")" + box_key +
                        R"(","account":{"mode":"off","issuer":")" + s.hub->settings().issuer +
                        R"(","clientId":"quellmark"},"relay":null})");
  // A query string does not change the answer.
  EXPECT_EQ(s.get("/v1/info?x=1").body, a.body);
}

TEST(InfoRoute, AccountAndRelayFromTheSettingsThroughATunnelHost) {
  qm::config::HubSettings settings;
  settings.account_mode = qm::config::AccountMode::required;
  settings.issuer = "https://id.example.org";
  settings.relay.enabled = true;
  settings.relay.url = "wss://relay.example.org/box";
  settings.hosts = {"hub.example.net"};
  RoutesServer s(settings);
  // The Host header differs from the configured host in case and carries a port, yet it still
  // matches the tunnel host.
  Value info = s.get("/v1/info", "Hub.Example.NET:443").json();
  EXPECT_EQ(*info.find("account"),
            Value(Object{{"mode", "required"}, {"issuer", "https://id.example.org"}, {"clientId", "quellmark"}}));
  EXPECT_EQ(*info.find("relay"), Value("wss://relay.example.org/box"));

  // A second server listens as a tailnet name; the request again spells the host in different
  // case.
  RoutesServer n({}, "box.tail1234.ts.net");
  Answer over_tailnet = n.get("/v1/info", "BOX.tail1234.ts.net");
  EXPECT_EQ(over_tailnet.status, 200u);
  EXPECT_EQ(*over_tailnet.json().find("box"), Value(n.hub->box_id()));
}

TEST(PairRoute, PairsADeviceWithTheScopesOfItsRoute) {
  RoutesServer s;
  Answer a = s.post_pair(pair_body(s.code()));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  Value r = a.json();
  EXPECT_EQ(*r.find("boxId"), Value(s.hub->box_id()));
  EXPECT_EQ(*r.find("boxKey"), Value(base64url_encode(s.hub->box_public_key())));
  // With the default loopback host, all four scopes of the code are granted.
  EXPECT_EQ(*r.find("scope"), Value(Value::Array{"read", "chat", "approve", "admin"}));
  auto stored = s.hub->store().get_device(r.find("device")->as_string());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "Browser");
  EXPECT_EQ(base64url_encode(stored->public_key), kDeviceKey);

  // Over the tailnet the code's scopes stand; through a tunnel only what is safe from outside.
  RoutesServer n({}, "box.tail1234.ts.net");
  Answer tailnet = n.post_pair(pair_body(n.code()), "box.tail1234.ts.net");
  ASSERT_EQ(tailnet.status, 200u) << tailnet.body;
  EXPECT_EQ(*tailnet.json().find("scope"), Value(Value::Array{"read", "chat", "approve", "admin"}));

  qm::config::HubSettings settings;
  settings.hosts = {"hub.example.net"};
  RoutesServer t(settings);
  Answer remote = t.post_pair(pair_body(t.code()), "hub.example.net");
  ASSERT_EQ(remote.status, 200u) << remote.body;
  EXPECT_EQ(*remote.json().find("scope"), Value(Value::Array{"read", "chat", "approve"}));
}

TEST(PairRoute, BodyLimitsAndMalformedRequests) {
  RoutesServer s;
  // Exactly at the limit: read and parsed (white space after the object is allowed).
  std::string body = pair_body(s.code());
  // Pads with spaces until the body is exactly kMaxPairBody bytes long.
  body.append(kMaxPairBody - body.size(), ' ');
  Answer at_limit = s.post_pair(body);
  EXPECT_EQ(at_limit.status, 200u) << at_limit.body;

  // Only headers are sent: the declared length alone earns a 413 before any body is read, and that
  // reply is plain text rather than JSON.
  Answer too_large = parse_answer(testing::request(
      s.listener.port(), "POST /v1/pair HTTP/1.1\r\nHost: localhost\r\nContent-Length: 16385\r\n\r\n"));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.header("Content-Type"), "text/plain");
  EXPECT_EQ(too_large.body, "too large");

  // An empty body, non-JSON, missing fields, a valid object followed by a second value, and a
  // top-level array all fail with the same generic message.
  for (const std::string& bad : {std::string(), std::string("not json"), std::string("{\"code\":\"x\"}"),
                                 pair_body(s.code()) + "{}", std::string("[]")}) {
    Answer a = s.post_pair(bad);
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_EQ(a.body, R"({"error":"bad request"})") << bad;
  }
  // A 33-byte key is refused for its length, with a message naming the form required.
  Answer bad_key = s.post_pair(pair_body(s.code(), base64url_encode(std::string(33, '\x02'))));
  EXPECT_EQ(bad_key.status, 400u);
  EXPECT_EQ(bad_key.body, R"({"error":"publicKey must be the 65-byte uncompressed P-256 point"})");
}

TEST(PairRoute, ABodyCutShortGetsNoAnswer) {
  RoutesServer s;
  // Declares 100 bytes, sends fewer, then closes its write side so the server sees the end of the
  // stream mid-body.
  auto fd = testing::connect_to(s.listener.port());
  testing::send_raw(fd.get(), "POST /v1/pair HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"code\":");
  ::shutdown(fd.get(), SHUT_WR);
  auto got = testing::read_until_close(fd.get());
  EXPECT_TRUE(got.closed);
  // The server closes without writing a single byte, and nothing reaches the store.
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(s.hub->store().list_devices().size(), 0u);
}

TEST(PairRoute, AStoreFailureIsAnInternalErrorWithoutItsText) {
  RoutesServer s;
  // The trigger makes every insert into devices fail with its own message, which must not leak
  // into the reply.
  testing::raw_exec(s.f.db_path(),
                    "CREATE TRIGGER no_devices BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  const std::string body = pair_body(s.code());
  std::string raw = testing::request(
      s.listener.port(),
      "POST /v1/pair HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The raw status line is checked because parse_answer keeps only the code, not the reason
  // phrase.
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 500 Error");
  EXPECT_EQ(parse_answer(raw).body, R"({"error":"internal"})");
}

TEST(PairRoute, WrongCodesAreRefusedThenLockedOut) {
  RoutesServer s;
  const std::string right = s.code();
  // Each wrong guess up to the limit is a plain refusal, not yet a lock.
  for (uint32_t i = 0; i < s.hub->pair_limit(); ++i) {
    Answer a = s.post_pair(pair_body("ZZZZ-ZZZZ-ZZZZ"));
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(a.body, R"({"error":"refused"})");
  }
  *s.f.now += 60 * 1000;
  Answer a = s.post_pair(pair_body("ZZZZ-ZZZZ-ZZZZ"));
  EXPECT_EQ(a.status, 429u);
  // 3540 seconds remain after the minute advanced; the same number appears in the header and in
  // retrySecs.
  EXPECT_EQ(a.header("Retry-After"), "3540");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // Unlike the other answers, the lock reply carries no Cache-Control header.
  EXPECT_EQ(a.header("Cache-Control"), std::nullopt);
  EXPECT_EQ(a.body, R"({"error":"locked","retrySecs":3540})");
  EXPECT_EQ(s.hub->store().list_devices().size(), 0u);
  // The owner's code still pairs: the guesses of others do not lock the owner out.
  EXPECT_EQ(s.post_pair(pair_body(right)).status, 200u);
  EXPECT_EQ(s.hub->store().list_devices().size(), 1u);
}

}  // namespace
}  // namespace qm::hub
