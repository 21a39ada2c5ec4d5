/*
 * Test support for the relay tests. RelayFixture builds a hub and a fake relay that answers
 * one-line commands through ask, then starts the hub's relay link against it. That link runs on a
 * clock the test moves and uses back-off waits that are only recorded. SealedClient plays the
 * client side of the end-to-end handshake: its hello goes through the fake, accept checks the
 * box's signed answer and derives the two frame ciphers, and sealed/opened then wrap each frame.
 * open_sealed and next_text chain these steps, and the status and pause helpers poll until a
 * deadline.
 */
#pragma once
// A hub dialling the fake relay (a Node child), and a client's side of a sealed channel.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "qm-hub/relay/e2e.hpp"
#include "qm-hub/relay/relay_client.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"
#include "timing.hpp"
#include "tls_test_support.hpp"

namespace qm::hub::testing {

// Each pair of hex digits becomes one byte, so "0a1" gives the single byte 0x0a and drops the odd
// trailing digit.
inline std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The client's half of the handshake and its two ciphers.
struct SealedClient {
  EcdhKey eph = EcdhKey::generate();
  // Every client sends the same 16 nonce bytes, so only the ephemeral key differs between hellos.
  std::string nonce = std::string(16, '\x5a');
  // Both ciphers stay default until accept succeeds; tests can set seal.counter directly to send a
  // frame out of order.
  FrameCipher seal;
  FrameCipher open;

  // A type byte 0x01, the ephemeral public key, then the nonce; a test cuts this to 81 bytes to
  // get it refused.
  std::string hello() const { return "\x01" + ephemeral_public_key(eph) + nonce; }
  // Checks the answer as a client that pinned the box key does.
  bool accept(const std::string& answer, const std::string& box_id, const std::string& box_key) {
    // The answer is read as: byte 0 is 0x02, bytes 1–65 the box's point, 66–81 its nonce, and from
    // 82 the signature over the transcript.
    if (answer.size() != kE2eReplySize || answer[0] != '\x02') return false;
    const std::string box_point = answer.substr(1, 65);
    const std::string box_nonce = answer.substr(66, 16);
    const std::string transcript = e2e_transcript(box_id, ephemeral_public_key(eph), nonce, box_point, box_nonce);
    if (!qm::proto::verify_signature_bytes(box_key, transcript, answer.substr(82))) return false;
    auto shared = ecdh_p256(eph, box_point);
    if (!shared) return false;
    // Each direction gets its own key, and both counters start at 0.
    auto [to_box, to_client] = e2e_derive_keys(*shared, nonce, box_nonce);
    seal = FrameCipher{to_box, 0, kToBox};
    open = FrameCipher{to_client, 0, kToClient};
    return true;
  }
  std::string sealed(const std::string& text) { return seal_relayed_frame(seal, OutText{text}); }
  std::string opened(const std::string& frame) {
    auto m = open_relayed_frame(open, frame);
    // A refusal comes back as text, so tests compare it instead of failing here.
    if (!m) return "REFUSED " + m.error();
    if (auto* t = std::get_if<RecvText>(&*m)) return t->text;
    return "BYTES";
  }
};

// A fake clock for the relay's passes, moved by the test.
struct FakeSteady {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> now() const {
    // The lambda shares the atomic, so advances made by the test thread reach the relay after the
    // function is copied into its options.
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::milliseconds by) { *ns += std::chrono::nanoseconds(by).count(); }
};

struct RelayFixture {
  HubFixture f;
  std::shared_ptr<Hub> hub = f.make();
  PortServer fake{{QM_NODE, QM_FAKE_RELAY}, "/", "PORT"};
  std::shared_ptr<OperationRegistry> ops = std::make_shared<OperationRegistry>();
  std::shared_ptr<qm::base::Link> link;
  FakeSteady clock;
  std::mutex mu;
  // Guarded by mu, because the relay thread appends through the wait option.
  std::vector<std::chrono::milliseconds> pauses;  // the back-off's waits, as asked

  std::string url() const { return fmt::format("ws://127.0.0.1:{}", fake.port()); }
  std::string label() const { return fmt::format("127.0.0.1:{}", fake.port()); }

  // Options with the fake clock, short passes and back-off waits that are only recorded.
  RelayOptions options() {
    RelayOptions o;
    o.now = clock.now();
    o.poll = std::chrono::milliseconds(20);
    o.connect_timeout = std::chrono::milliseconds(5000);
    // Records the pause but sleeps only 20 ms, so a 30 s back-off costs the test almost nothing.
    // It returns false once a stop is requested, which ends the back-off loop.
    o.wait = [this](std::chrono::milliseconds pause, std::stop_token stop) {
      {
        std::lock_guard lock(mu);
        pauses.push_back(pause);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return !stop.stop_requested();
    };
    return o;
  }
  void start(const std::string& address, RelayOptions o) {
    // start_relay only checks the address and builds the link; nothing dials until start is
    // called.
    auto started = start_relay(hub, ops, address, std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error();
    link = *started;
    link->start();
  }
  void start() { start(url(), options()); }
  // Stops the link, if one was started, before the members it uses are destroyed.
  ~RelayFixture() {
    if (link) link->stop();
  }

  std::string status(const std::string& name = "relay") const {
    auto all = hub->links().all();
    auto it = all.find(name);
    // Empty when the hub has no link of that name.
    return it == all.end() ? "" : it->second;
  }
  // The status of a failed dial: `text`, then when it failed and when the next try goes out.
  bool status_fails_with(const std::string& text) const {
    const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (std::chrono::steady_clock::now() < give_up) {
      // A failed status ends with a failure time and the next try, so only its prefix can be
      // matched.
      if (status().starts_with(text + "; failed at ")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool status_becomes(const std::string& text) const {
    const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (std::chrono::steady_clock::now() < give_up) {
      if (status() == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::chrono::milliseconds> pauses_so_far() {
    std::lock_guard lock(mu);
    return pauses;
  }
  bool pauses_reach(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
    while (std::chrono::steady_clock::now() < give_up) {
      if (pauses_so_far().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // "NO ANSWER" stands in when the fake gives none, so comparisons fail instead of throwing.
  std::string ask(const std::string& line) { return fake.ask(line).value_or("NO ANSWER"); }
  // A client channel of the fake, opened and sealed; empty when that failed.
  std::string open_sealed(SealedClient& c) {
    std::string opened = ask("open");
    if (!opened.starts_with("CLIENT ")) return "";
    // The fake answers "CLIENT <id>"; 7 skips that prefix.
    std::string id = opened.substr(7);
    ask(fmt::format("send {} {}", id, hex_encode(c.hello())));
    std::string answer = ask("next " + id);
    if (!answer.starts_with("BIN ") || !c.accept(unhex(answer.substr(4)), hub->box_id(), hub->box_public_key()))
      return "";
    return id;
  }
  // The next text the box sealed for a client, or what happened instead.
  std::string next_text(SealedClient& c, const std::string& id) {
    std::string got = ask("next " + id);
    // Anything other than a binary frame, such as "CLOSED 4000" or "NONE", passes through
    // unopened.
    if (!got.starts_with("BIN ")) return got;
    return c.opened(unhex(got.substr(4)));
  }
  std::vector<std::string> audit_kinds() {
    std::vector<std::string> kinds;
    for (const auto& e : f.audited()) kinds.push_back(e.kind);
    return kinds;
  }
};

}  // namespace qm::hub::testing
