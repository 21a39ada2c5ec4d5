/*
 * Exercises the hub's pairing and connect checks on a hub built by HubFixture. The helpers pair a
 * device with a freshly issued code and build a connect frame whose signature covers box id, nonce
 * and device id. Each test then calls pair_device or check_connect and inspects the returned
 * caller or error, the limiter counters, the stored device row, emitted events and the audit
 * entries the fixture captures. The fixture clock in f.now is moved between calls to open and
 * close limiter windows and to stamp last_seen. Every test builds its own fixture and hub, so no
 * counter or log carries over.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hub_fixture.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;
using qm::proto::Via;
using testing::HubFixture;

// The default grant for pair(); tests compare scope lists as vectors, so this order is the order
// they expect back.
const std::vector<std::string> kEveryScope = {"read", "chat", "approve", "approve-destructive", "admin"};

// Tokens read "good:{subject}"; anything else is refused.
struct FakeAccounts : AccountCheck {
  // The second argument is ignored. "good:alice" yields subject "alice", since substr(5) skips the
  // five-character prefix; any other token fails with the fixed message. Connect refusals show
  // that message after "account token: ", while pairing failures record it as it is.
  qm::base::Result<AccountClaims> verify(std::string_view token, uint64_t) override {
    if (token.starts_with("good:")) return AccountClaims{std::string(token.substr(5)), std::nullopt, 0};
    return qm::base::fail("the token has expired");
  }
};

// A test-side key pair plus the id the hub hands back; id stays empty until pair() succeeds or a
// test sets it directly.
struct Device {
  // Each Device gets a fresh key, so two devices in one test never share a public key.
  BoxKey key = generate_box_key();
  std::string id;
};

// Pairs a device through a fresh code; the device id, or "" with the failure.
std::string pair(Hub& hub, Device& d, PairingCodeKind kind = PairingCodeKind::device(),
                 std::vector<std::string> scopes = kEveryScope, Via via = Via::loopback,
                 std::optional<std::string> device_kind = std::nullopt, std::optional<std::string> account = {}) {
  // The code is issued at testing::kClock whatever f.now holds. Each call issues a new code, so
  // repeated calls spend the hub's pairing attempts, which CodesAreUsedUpAndAttemptsLimited
  // counts.
  auto code = hub.pairing_codes().issue(kind, std::move(scopes), testing::kClock);
  qm::proto::PairFields req;
  req.code = code.code;
  // Surrounding spaces and a newline let tests check that the stored name is trimmed to "my
  // phone".
  req.name = "  my phone\n ";
  req.kind = std::move(device_kind);
  // The key travels as base64url of the raw public key bytes; SuccessAnnouncesAndAnswers shows
  // trailing "==" padding is accepted too.
  req.public_key = base64url_encode(d.key.public_key());
  req.account = std::move(account);
  auto r = hub.pair_device(req, via);
  // The PairError is dropped here; callers only see the empty string.
  if (!r) return "";
  d.id = r->device;
  return r->device;
}

qm::proto::ConnectFrame connect_frame(Hub& hub, const Device& d, const std::string& nonce) {
  qm::proto::ConnectFrame f;
  f.protocol = 1;
  f.device = d.id;
  // The audit channel "web" in SuccessTouchesAndAudits comes from this field;
  // ScopesNarrowByRouteAndStoredKind shows it never widens or narrows scopes.
  f.client.kind = qm::proto::ClientKind::web;
  // Changing any signed part breaks the check: a foreign key or another nonce both give "bad
  // signature" in RefusalLadder.
  f.signature = base64url_encode(d.key.sign(qm::proto::connect_signing_text(hub.box_id(), nonce, d.id)->text()));
  return f;
}

// Reduces audit entries to their kind strings so tests can count kinds with std::count.
std::vector<std::string> kinds_of(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind);
  return out;
}

// A loopback connect by a freshly paired device returns it as caller with every scope, updates
// last_seen and writes one "connect" audit entry.
TEST(HubConnect, SuccessTouchesAndAudits) {
  HubFixture f;
  auto hub = f.make();
  Device d;
  ASSERT_FALSE(pair(*hub, d).empty());
  // The name sent as "  my phone\n " is stored trimmed.
  EXPECT_EQ(hub->store().get_device(d.id)->name, "my phone");
  // Moves the clock 90 s (90000 ms) past pairing so the last_seen check sees the connect time, not
  // the pairing time.
  f.now->store(testing::kClock + 90000);
  auto in = hub->check_connect("nonce-1", connect_frame(*hub, d, "nonce-1"), Via::loopback, std::nullopt);
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(in->caller, (Caller{Caller::Device{d.id, "my phone", kEveryScope}}));
  // last_seen is kept in whole seconds: (kClock + 90000) / 1000 by integer division of
  // milliseconds.
  EXPECT_EQ(hub->store().get_device(d.id)->last_seen, (testing::kClock + 90000) / 1000);
  auto entries = f.audited();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().kind, "connect");
  EXPECT_EQ(entries.back().actor, "device:" + d.id);
  EXPECT_EQ(entries.back().channel, "web");
  Value::Array scope(kEveryScope.begin(), kEveryScope.end());
  // The audit data holds the route word, the stored name and the scope array, in that shape.
  EXPECT_EQ(entries.back().data, Value(Object{{"via", "loopback"}, {"name", "my phone"}, {"scope", scope}}));
}

// Each case starts from a device that could connect, applies one change and expects check_connect
// to fail with exactly that reason, a "connect.refused" audit entry, and a limiter count only when
// counted is set.
TEST(HubConnect, RefusalLadder) {
  struct Case {
    const char* name;
    std::string why;
    // Whether the refusal lands in the failure counter; of these cases only the remote-access cut
    // is left uncounted.
    bool counted;
    // setup runs before the hub is built and may change settings or the fixture's verifier; change
    // runs after the device exists and may alter the hub, device, frame, route or tailnet login.
    std::function<void(HubFixture&, qm::config::HubSettings&)> setup;
    std::function<void(Hub&, Device&, qm::proto::ConnectFrame&, Via&, std::optional<std::string>&)> change;
  };
  // Requires an account and installs FakeAccounts; the "no verifier" case sets only the mode, so
  // no verifier is present.
  auto required = [](HubFixture& f, qm::config::HubSettings& s) {
    s.account_mode = qm::config::AccountMode::required;
    f.verifier = std::make_shared<FakeAccounts>();
  };
  auto nothing = [](HubFixture&, qm::config::HubSettings&) {};
  const std::vector<Case> cases = {
      {"cut", "remote access is cut", false, nothing, [](Hub& h, auto&, auto&, auto&, auto&) { h.cut_remote_access({}); }},
      {"protocol", "unsupported protocol", true, nothing, [](Hub&, auto&, auto& fr, auto&, auto&) { fr.protocol = 2; }},
      {"unknown device", "unknown device", true, nothing,
       [](Hub&, auto&, auto& fr, auto&, auto&) { fr.device = "dev_nobody"; }},
      {"revoked", "revoked device", true, nothing,
       [](Hub& h, Device& d, auto&, auto&, auto&) { ASSERT_TRUE(h.store().revoke_device(d.id, 5)); }},
      {"wrong key", "bad signature", true, nothing,
       [](Hub& h, Device& d, auto& fr, auto&, auto&) {
         // Signs the right text with a fresh, unrelated key, so only the key differs.
         fr.signature = base64url_encode(generate_box_key().sign(
             qm::proto::connect_signing_text(h.box_id(), "n", d.id)->text()));
       }},
      {"other nonce", "bad signature", true, nothing,
       [](Hub& h, Device& d, auto& fr, auto&, auto&) { fr = connect_frame(h, d, "another nonce"); }},
      {"signature not base64url", "bad signature", true, nothing,
       [](Hub&, auto&, auto& fr, auto&, auto&) { fr.signature = "!!not base64!!"; }},
      {"no verifier", "the account check is not available", true,
       [](HubFixture&, qm::config::HubSettings& s) { s.account_mode = qm::config::AccountMode::required; },
       [](Hub&, auto&, auto& fr, auto&, auto&) { fr.account = "good:me"; }},
      {"no token", "the owner's account token is required", true, required, [](Hub&, auto&, auto&, auto&, auto&) {}},
      {"token refused", "account token: the token has expired", true, required,
       [](Hub&, auto&, auto& fr, auto&, auto&) { fr.account = "stale"; }},
      {"no owner", "no owner is pinned yet", true, required,
       [](Hub&, auto&, auto& fr, auto&, auto&) { fr.account = "good:me"; }},
      {"other owner", "the account is not the owner's", true, required,
       [](Hub& h, auto&, auto& fr, auto&, auto&) {
         // Pins "owner" as the owner subject in meta, while the frame's token "good:me" yields
         // "me".
         ASSERT_TRUE(h.store().meta_set("owner_sub", "owner").has_value());
         fr.account = "good:me";
       }},
      {"tailnet login missing", "the tailnet identity is not the expected one", true,
       [](HubFixture&, qm::config::HubSettings& s) { s.tailnet.require_login = "me@example.com"; },
       [](Hub&, auto&, auto&, Via& via, auto&) { via = Via::tailnet; }},
      {"tailnet login other", "the tailnet identity is not the expected one", true,
       [](HubFixture&, qm::config::HubSettings& s) { s.tailnet.require_login = "me@example.com"; },
       [](Hub&, auto&, auto&, Via& via, auto& login) {
         // Over tailnet with require_login set, a missing login is refused.
         via = Via::tailnet;
         // A login other than the required one gets the same reason as a missing one.
         login = "them@example.com";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture and hub per case keep limiter counters and audit entries from leaking into
    // the next case.
    HubFixture f;
    qm::config::HubSettings settings;
    // Setup runs before make() so the settings and verifier apply when the hub is built.
    c.setup(f, settings);
    auto hub = f.make(settings);
    Device d;
    // With an account required, pairing would pin an owner; the device is stored as pairing would.
    if (settings.account_mode == qm::config::AccountMode::required) {
      // A fixed id inserted straight into the store gives the frame a known device without going
      // through pairing's account checks.
      d.id = "dev_fixed";
      ASSERT_TRUE(hub->store()
                      .insert_device({d.id, "phone", d.key.public_key(), std::nullopt, kEveryScope, "web", 1, 1,
                                      std::nullopt})
                      .has_value());
    } else {
      ASSERT_FALSE(pair(*hub, d).empty());
    }
    // The frame is signed over nonce "n", the same nonce passed to check_connect below.
    auto frame = connect_frame(*hub, d, "n");
    Via via = Via::loopback;
    std::optional<std::string> login;
    c.change(*hub, d, frame, via, login);
    // The first argument is the nonce the hub issued; a frame signed over any other value is
    // refused.
    auto r = hub->check_connect("n", frame, via, login);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.why);
    // Refusals for a stored device count under "connect-fail:<id>", while ids the store lacks
    // share "connect-fail:unknown"; the key is chosen the same way here so the unknown-device case
    // peeks the shared counter.
    std::string key = hub->store().get_device(frame.device) ? "connect-fail:" + frame.device : "connect-fail:unknown";
    // With a limit of 1 in a 60 s window at the clock in seconds, a single recorded failure makes
    // peek return a value, so has_value() must equal counted.
    EXPECT_EQ(hub->limiter().peek(key, 1, 60, static_cast<uint64_t>(testing::kClock / 1000)).has_value(), c.counted);
    auto entries = f.audited();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, "connect.refused");
    // The actor is built from the frame's device id, even when the store has no such device.
    EXPECT_EQ(entries.back().actor, "device:" + frame.device);
    // The route word is looked up in kViaWords by the Via enum, so the tailnet cases record
    // "tailnet", not "loopback".
    EXPECT_EQ(entries.back().data, Value(Object{{"why", c.why}, {"via", qm::proto::kViaWords[static_cast<int>(via)]}}));
  }
}

// Wrong signatures lock a device's failed sign-ins, but its correct signature still connects, and
// unknown ids fill a shared counter that leaves known devices alone.
TEST(HubConnect, BadSignInsNeverLockTheOwnerOut) {
  HubFixture f;
  auto hub = f.make();
  Device d;
  ASSERT_FALSE(pair(*hub, d).empty());
  auto bad = connect_frame(*hub, d, "n");
  // Well-formed base64url that is not a valid signature for the device's key.
  bad.signature = "AAAA";
  // Ten bad signatures fill this device's counter; each still reports the plain reason.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hub->check_connect("n", bad, Via::loopback, std::nullopt).error(), "bad signature");
  // Past the limit a wrong signature is refused as locked out, still audited, and counts no further...
  f.now->store(testing::kClock + 5000);
  const auto before = f.audited().size();
  // The wait counts from the first failure at kClock: a 60 s window minus 5 s elapsed gives 55 s.
  EXPECT_EQ(hub->check_connect("n", bad, Via::loopback, std::nullopt).error(),
            "too many failed sign-ins; try again in 55 s");
  ASSERT_EQ(f.audited().size(), before + 1);
  EXPECT_EQ(f.audited().back().kind, "connect.refused");
  // ...while the owner's correct signature signs in whatever the count.
  auto r = hub->check_connect("n", connect_frame(*hub, d, "n"), Via::loopback, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // 60 s after the first failure the window has ended, so a bad signature gets the plain reason
  // again.
  f.now->store(testing::kClock + 60000);
  EXPECT_EQ(hub->check_connect("n", bad, Via::loopback, std::nullopt).error(), "bad signature");

  // Ids the store does not hold share one counter of 60.
  qm::proto::ConnectFrame stranger;
  // No signature is set: unknown ids are refused before any signature is checked.
  stranger.protocol = 1;
  for (int i = 0; i < 60; ++i) {
    // Sixty distinct ids over relay, all counted under the shared "unknown" key.
    stranger.device = "dev_x" + std::to_string(i);
    EXPECT_EQ(hub->check_connect("n", stranger, Via::relay, std::nullopt).error(), "unknown device");
  }
  // A 61st id, though never tried before, is locked for the whole 60 s, since this window started
  // at the current clock.
  stranger.device = "dev_new";
  EXPECT_EQ(hub->check_connect("n", stranger, Via::relay, std::nullopt).error(),
            "too many failed sign-ins; try again in 60 s");
  // The known device has its own counter.
  EXPECT_TRUE(hub->check_connect("n", connect_frame(*hub, d, "n"), Via::relay, std::nullopt).has_value());
}

// A device paired with every scope keeps only read, chat and approve when connecting over relay or
// tunnel, keeps all over loopback and tailnet, and one stored with kind "phone" keeps all even
// over relay.
TEST(HubConnect, ScopesNarrowByRouteAndStoredKind) {
  HubFixture f;
  auto hub = f.make();
  Device web, phone;
  ASSERT_FALSE(pair(*hub, web).empty());
  // The device kind "phone" is stored with this device at pairing.
  ASSERT_FALSE(pair(*hub, phone, PairingCodeKind::device(), kEveryScope, Via::loopback, "phone").empty());
  // The scopes left after narrowing: approve-destructive and admin are dropped.
  const std::vector<std::string> safe = {"read", "chat", "approve"};
  struct Case {
    Device* device;
    Via via;
    qm::proto::ClientKind says;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{&web, Via::relay, qm::proto::ClientKind::web, safe},
                                         {&web, Via::tunnel, qm::proto::ClientKind::phone, safe},
                                         {&web, Via::loopback, qm::proto::ClientKind::web, kEveryScope},
                                         {&web, Via::tailnet, qm::proto::ClientKind::web, kEveryScope},
                                         {&phone, Via::relay, qm::proto::ClientKind::web, kEveryScope}}) {
    auto frame = connect_frame(*hub, *c.device, "n");
    frame.client.kind = c.says;  // what the client claims to be changes nothing
    auto r = hub->check_connect("n", frame, c.via, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The route word labels a failing case.
    EXPECT_EQ(r->caller.scopes(), c.want) << qm::proto::kViaWords[static_cast<int>(c.via)];
  }
}

// Pairing grants depend on route and code kind: a device code over relay or tunnel stores only the
// safe scopes, over loopback stores the code's grant, an app code over relay keeps all, and
// unknown names are dropped.
TEST(HubPairing, ScopesByRouteAndCodeKind) {
  HubFixture f;
  auto hub = f.make();
  auto scopes_of = [&](PairingCodeKind kind, Via via, std::vector<std::string> granted) {
    Device d;
    // "<failed>" turns a failed pairing into a visible mismatch instead of an empty result.
    if (pair(*hub, d, kind, std::move(granted), via).empty()) return std::vector<std::string>{"<failed>"};
    return hub->store().get_device(d.id)->scope;
  };
  const std::vector<std::string> safe = {"read", "chat", "approve"};
  EXPECT_EQ(scopes_of(PairingCodeKind::device(), Via::relay, kEveryScope), safe);
  EXPECT_EQ(scopes_of(PairingCodeKind::device(), Via::tunnel, kEveryScope), safe);
  EXPECT_EQ(scopes_of(PairingCodeKind::device(), Via::loopback, kEveryScope), kEveryScope);
  EXPECT_EQ(scopes_of(PairingCodeKind::app(), Via::relay, kEveryScope), kEveryScope);
  // "bogus" is dropped and the granted order kept, so admin stays before read.
  EXPECT_EQ(scopes_of(PairingCodeKind::device(), Via::loopback, {"admin", "bogus", "read"}),
            (std::vector<std::string>{"admin", "read"}));
}

// A code is spent by any attempt that claims it, pairing attempts are limited to five an hour, and
// a cut refuses pairing outright.
TEST(HubPairing, CodesAreUsedUpAndAttemptsLimited) {
  HubFixture f;
  auto hub = f.make();
  Device d;
  auto code = hub->pairing_codes().issue(PairingCodeKind::device(), {"read"}, testing::kClock);
  qm::proto::PairFields req;
  req.code = code.code;
  // A malformed key fails as "bad" after the code has been claimed.
  req.public_key = "not a key";
  auto r = hub->pair_device(req, Via::loopback);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (PairError{PairError::Kind::bad, 0, "publicKey must be the 65-byte uncompressed P-256 point"}));
  // The code went with the failed attempt.
  req.public_key = base64url_encode(d.key.public_key());
  // Attempt 2: the same code is now refused, because the failed attempt spent it.
  EXPECT_EQ(hub->pair_device(req, Via::loopback).error().kind, PairError::Kind::refused);
  // Attempts 3 to 5 of the hour are allowed; the sixth with a wrong code is locked.
  for (int i = 3; i <= 5; ++i) EXPECT_FALSE(pair(*hub, d).empty()) << i;
  // A code that was never issued, tried as the sixth attempt.
  req.code = "WRNG-CODE";
  auto locked = hub->pair_device(req, Via::loopback);
  ASSERT_FALSE(locked.has_value());
  // Locked with a 3600 s wait, one hour, and no message.
  EXPECT_EQ(locked.error(), (PairError{PairError::Kind::locked, 3600, ""}));
  auto kinds = kinds_of(f.audited());
  // The three successes are audited as "pair.device" and the two failures as "pair.failed".
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pair.device"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pair.failed"), 2);
  EXPECT_EQ(kinds.back(), "pair.lockout");
  // After a cut the hub answers "refused" even though the limiter is locked.
  hub->cut_remote_access({});
  EXPECT_EQ(hub->pair_device(req, Via::loopback).error().kind, PairError::Kind::refused);
}

// Another user of the machine guesses until the limiter locks; the owner, holding a code the hub
// issued, still pairs, while every further wrong guess gets the lockout.
TEST(HubPairing, GuessesDoNotLockOutTheOwnersCode) {
  HubFixture f;
  auto hub = f.make();
  Device owner, guesser;
  // The real code is issued before any guessing starts.
  auto code = hub->pairing_codes().issue(PairingCodeKind::device(), {"read", "chat"}, testing::kClock);
  qm::proto::PairFields guess;
  guess.public_key = base64url_encode(guesser.key.public_key());
  for (int i = 0; i < 5; ++i) {
    // Five wrong codes, "AAAA-AAA0" to "AAAA-AAA4", use up the hourly attempts.
    guess.code = fmt::format("AAAA-AAA{}", i);
    EXPECT_EQ(hub->pair_device(guess, Via::loopback).error().kind, PairError::Kind::refused) << i;
  }
  // A sixth wrong code gets the one-hour lockout.
  guess.code = "AAAA-AAA9";
  auto refused = hub->pair_device(guess, Via::loopback);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (PairError{PairError::Kind::locked, 3600, ""}));

  qm::proto::PairFields right;
  right.code = code.code;
  right.name = "phone";
  right.public_key = base64url_encode(owner.key.public_key());
  // The issued code still pairs during the lockout and grants exactly its scopes.
  auto paired = hub->pair_device(right, Via::loopback);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->scope, (std::vector<std::string>{"read", "chat"}));
  // The code is spent, and the lockout still answers the guesser.
  EXPECT_EQ(hub->pair_device(right, Via::loopback).error().kind, PairError::Kind::locked);
  auto kinds = kinds_of(f.audited());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pair.device"), 1);
  EXPECT_EQ(kinds.back(), "pair.lockout");
}

// With accounts required, the first verified token pins its subject as owner, later tokens for
// other subjects are refused, and the owner's token passes the connect check.
TEST(HubPairing, AccountPinsTheOwner) {
  HubFixture f;
  f.verifier = std::make_shared<FakeAccounts>();
  qm::config::HubSettings s;
  s.account_mode = qm::config::AccountMode::required;
  auto hub = f.make(s);
  Device a, b, c;
  // No token: refused with "the owner's account token is required".
  EXPECT_TRUE(pair(*hub, a, PairingCodeKind::device(), {"read"}, Via::loopback, {}, std::nullopt).empty());
  // "good:owner" verifies to subject "owner", which is pinned in meta and stored on the device.
  EXPECT_FALSE(pair(*hub, a, PairingCodeKind::device(), {"read"}, Via::loopback, {}, "good:owner").empty());
  EXPECT_EQ(hub->store().meta_get("owner_sub"), "owner");
  EXPECT_EQ(hub->store().get_device(a.id)->account_sub, "owner");
  // Another verified subject is refused as "another account".
  EXPECT_TRUE(pair(*hub, b, PairingCodeKind::device(), {"read"}, Via::loopback, {}, "good:other").empty());
  // A token FakeAccounts rejects fails with its message as the reason.
  EXPECT_TRUE(pair(*hub, c, PairingCodeKind::device(), {"read"}, Via::loopback, {}, "expired").empty());
  std::vector<Value> whys;
  for (const auto& e : f.audited())
    if (e.kind == "pair.failed") whys.push_back(*e.data.as_object().find("why"));
  EXPECT_EQ(whys, (std::vector<Value>{Value("the owner's account token is required"), Value("another account"),
                                      Value("the token has expired")}));
  // And the signed-in owner passes the connect check.
  auto frame = connect_frame(*hub, a, "n");
  frame.account = "good:owner";
  EXPECT_TRUE(hub->check_connect("n", frame, Via::relay, std::nullopt).has_value());
}

TEST(HubPairing, SuccessAnnouncesAndAnswers) {
  HubFixture f;
  auto hub = f.make();
  // Subscribing before pairing is what lets the "device.paired" status event be caught.
  auto sub = hub->events().subscribe();
  Device d;
  auto code = hub->pairing_codes().issue(PairingCodeKind::app(), {"read", "chat"}, testing::kClock);
  qm::proto::PairFields req;
  req.code = code.code;
  // Control characters and spaces only: cleaned to nothing, so the store falls back to "unnamed
  // device".
  req.name = "\x01\x02  ";
  req.kind = "cli";
  // Padding after the base64url key is accepted; the stored key equals the raw bytes.
  req.public_key = base64url_encode(d.key.public_key()) + "==";
  auto r = hub->pair_device(req, Via::relay);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->box_id, hub->box_id());
  // The reply carries the hub's box id and its public key in base64url.
  EXPECT_EQ(r->box_key, base64url_encode(hub->box_public_key()));
  EXPECT_EQ(r->scope, (std::vector<std::string>{"read", "chat"}));
  auto stored = hub->store().get_device(r->device);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "unnamed device");
  EXPECT_EQ(stored->kind, "cli");
  EXPECT_EQ(stored->public_key, d.key.public_key());
  auto e = sub.try_receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "status");
  // One status event announces the pairing with the stored, cleaned name.
  EXPECT_EQ(e->data, Value(Object{{"what", "device.paired"}, {"device", r->device}, {"name", "unnamed device"}}));
}

// A name that hides what it says behind an override or zero-width characters is stored plain.
TEST(HubPairing, StoredNamesLoseInvisibleCharacters) {
  HubFixture f;
  auto hub = f.make();
  // Each given name paired with the name expected in the store; the last holds only invisible
  // characters and falls back to "unnamed device".
  const std::pair<const char*, const char*> cases[] = {
      {"\u202Eenohp s'renwO\u202C", "enohp s'renwO"},
      {"\u200B Own\u200Der\u2066 phone \uFEFF", "Owner phone"},
      {"\u200F\u200B\u2069", "unnamed device"},
  };
  for (auto [given, stored_name] : cases) {
    Device d;
    // A fresh app code per case, since each code is spent by one pairing; app codes may pair over
    // relay.
    auto code = hub->pairing_codes().issue(PairingCodeKind::app(), {"read"}, testing::kClock);
    qm::proto::PairFields req;
    req.code = code.code;
    req.name = given;
    req.kind = "cli";
    req.public_key = base64url_encode(d.key.public_key());
    auto r = hub->pair_device(req, Via::relay);
    ASSERT_TRUE(r.has_value()) << given;
    auto stored = hub->store().get_device(r->device);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, stored_name);
  }
}

}  // namespace
}  // namespace qm::hub
