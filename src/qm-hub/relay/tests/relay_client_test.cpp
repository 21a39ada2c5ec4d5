#include "qm-hub/relay/relay_client.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qm-proto/json_reader.hpp"
#include "relay_test_support.hpp"
#include "session_client.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using testing::RelayFixture;
using testing::SealedClient;
using testing::unhex;
using ::testing::ElementsAre;

std::string field(const std::string& json, std::string_view key) {
  auto v = qm::proto::json_value_from_str(json);
  if (!v || !v->is_object() || !v->find(key)) return "";
  const auto* f = v->find(key);
  return f->is_string() ? f->as_string() : qm::proto::to_json(*f);
}

// Signs a sealed channel in with the device; true once the hub says connected.
bool sign_in(RelayFixture& r, SealedClient& c, const std::string& id, const testing::ClientDevice& device) {
  std::string hello = r.next_text(c, id);
  if (field(hello, "type") != "hello") return false;
  r.ask(fmt::format("send {} {}", id, hex_encode(c.sealed(device.connect_json(*r.hub, field(hello, "nonce"))))));
  return field(r.next_text(c, id), "type") == "connected";
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program has allocated and not freed (the sanitizer keeps freed blocks a while).
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// One sealed, signed-in channel per client, all of one device; their ids, fewer on a failure.
std::vector<std::string> signed_in_channels(RelayFixture& r, std::vector<SealedClient>& clients) {
  testing::ClientDevice device;
  std::vector<std::string> ids;
  if (!device.pair(*r.hub, {"read"}, std::nullopt, testing::kClock)) return ids;
  for (auto& c : clients) {
    std::string id = r.open_sealed(c);
    if (id.empty() || !sign_in(r, c, id, device)) break;
    ids.push_back(id);
  }
  return ids;
}

TEST(RelayStart, RefusesAddressesAndSetsThePage) {
  testing::HubFixture f;
  auto hub = f.make();
  auto ops = std::make_shared<OperationRegistry>();
  struct Case {
    std::string address;
    std::string error;  // empty: started, with this page
    std::string page;
  };
  const std::vector<Case> cases = {
      {"http://relay.example", "http://relay.example: a relay address starts with wss:// (or ws:// for a relay on this machine)", ""},
      {"relay.example", "relay.example: a relay address starts with wss:// (or ws:// for a relay on this machine)", ""},
      {"ws://relay.example:9000",
       "a relay that is not on this machine must be reached over wss:// (the frames are sealed either way, but the "
       "box's identity should not travel in the clear)",
       ""},
      {"ws://127.0.0.1:9000/", "", "http://127.0.0.1:9000"},
      {"wss://relay.example:443", "", "https://relay.example"},
      {"wss://relay.example:8443/", "", "https://relay.example:8443"},
      {"ws://[::1]:9000", "", "http://[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto started = start_relay(hub, ops, c.address);  // never started: nothing dials
    if (!c.error.empty()) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error(), c.error);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(hub->links().all()["relay_page"], c.page);
  }
}

TEST(RelayBox, ProvesTheKeyAndAnnouncesTheConnection) {
  RelayFixture r;
  // Trailing slashes are dropped: the fake checks that the key hashes to the id in the path.
  r.start(r.url() + "//", r.options());
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  EXPECT_EQ(r.ask("boxes"), "BOXES 1 1 1");
  // A phone reaches the hub through the relay while it is connected, and only then.
  const auto road = [&] { return r.hub->links().phone_roads()["relay"]; };
  EXPECT_EQ(road(), "http://" + r.label());
  r.link->stop();
  EXPECT_EQ(r.status(), "not connected");
  EXPECT_EQ(road(), "");
  auto audited = r.f.audited();
  std::vector<std::string> kinds;
  for (const auto& e : audited)
    if (e.actor == "relay") kinds.push_back(e.kind + " " + qm::proto::to_json(e.data));
  EXPECT_THAT(kinds, ElementsAre("channel.up {\"relay\":\"" + r.label() + "\"}", "channel.down {}"));
}

TEST(RelayBox, RefusedHellosAreRetriedWithAGrowingPause) {
  RelayFixture r;
  struct Case {
    const char* mode;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no-challenge", "the relay did not send a challenge"},
      {"nonce-5", "no nonce"},
      {"no-ready", "the relay did not accept the box key"},
      {"close", "the relay closed the connection"},
  };
  r.ask(std::string("mode ") + cases[0].mode);
  r.start();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    r.ask(std::string("mode ") + c.mode);
    // The mode takes hold from the next dial on.
    ASSERT_TRUE(r.pauses_reach(seen + 2));
    ASSERT_TRUE(r.status_fails_with(std::string("not connected: ") + c.error)) << r.status();
    seen = r.pauses_so_far().size();
  }
  // Failures in a row are one change of state: the log says the first only.
  std::vector<std::string> down;
  for (const auto& line : r.f.logged())
    if (line.starts_with("qm_hub::relay relay is down: ")) down.push_back(line);
  ASSERT_EQ(down.size(), 1u) << ::testing::PrintToString(r.f.logged());
  EXPECT_TRUE(down[0].starts_with(std::string("qm_hub::relay relay is down: not connected: ") + cases[0].error +
                                  "; trying again in "))
      << down[0];
  auto pauses = r.pauses_so_far();
  ASSERT_GE(pauses.size(), 6u);
  EXPECT_THAT(std::vector(pauses.begin(), pauses.begin() + 6), ElementsAre(1s, 2s, 4s, 8s, 16s, 30s));
  EXPECT_EQ(pauses.back(), 30s);
  for (const auto& kind : r.audit_kinds()) EXPECT_NE(kind, "channel.up");
}

TEST(RelayBox, AConnectionOfOverAMinuteStartsTheBackoffAfresh) {
  RelayFixture r;
  r.ask("mode no-ready");
  r.start();
  ASSERT_TRUE(r.pauses_reach(2));
  r.ask("mode ok");
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  const std::size_t before = r.pauses_so_far().size();
  // Up for a short while: one more failure.
  r.ask("drop");
  ASSERT_TRUE(r.pauses_reach(before + 1));
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  const auto short_pause = r.pauses_so_far()[before];
  EXPECT_EQ(short_pause, std::chrono::milliseconds(1000) * (1 << before));
  // Up for 61 s: afresh.
  r.clock.advance(61s);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(r.status(), "connected to " + r.label());
  r.ask("drop");
  ASSERT_TRUE(r.pauses_reach(before + 2));
  EXPECT_EQ(r.pauses_so_far()[before + 1], 1s);
}

TEST(RelayChannels, WhatTheSessionSentBeforeTheHelloFollowsTheAnswerSealed) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  SealedClient c;
  const std::string id = r.open_sealed(c);
  ASSERT_FALSE(id.empty());
  const std::string hello = r.next_text(c, id);
  EXPECT_EQ(field(hello, "type"), "hello");
  EXPECT_EQ(field(qm::proto::to_json(*qm::proto::json_value_from_str(hello)->find("server")), "boxId"), r.hub->box_id());
  testing::ClientDevice device;
  ASSERT_TRUE(device.pair(*r.hub, {"read", "chat"}, std::nullopt, testing::kClock));
  r.ask(fmt::format("send {} {}", id, hex_encode(c.sealed(device.connect_json(*r.hub, field(hello, "nonce"))))));
  const std::string connected = r.next_text(c, id);
  EXPECT_EQ(field(connected, "type"), "connected");
  EXPECT_EQ(field(connected, "via"), "relay");
  // A ping goes both ways sealed, and the client's own close reaches the session.
  r.ask(fmt::format("send {} {}", id, hex_encode(c.sealed(R"({"type":"ping","id":"p1"})"))));
  EXPECT_EQ(field(r.next_text(c, id), "id"), "p1");
}

TEST(RelayChannels, ANinthClientIsRefusedUntilASessionEnds) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  std::vector<SealedClient> clients(8);
  const std::vector<std::string> ids = signed_in_channels(r, clients);
  ASSERT_EQ(ids.size(), clients.size());
  const std::string ninth = r.ask("open").substr(7);
  EXPECT_EQ(r.ask("text"), fmt::format(R"(TEXT {{"type":"client-close","c":"{}","code":4029}})", ninth));
  EXPECT_EQ(r.ask("next " + ninth), "CLOSED 4029");
  EXPECT_EQ(r.hub->sessions().size(), 8u);

  r.ask("close " + ids[0]);
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (r.hub->sessions().size() > 7 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  SealedClient next;
  EXPECT_FALSE(r.open_sealed(next).empty());
}

TEST(RelayChannels, RepeatedMixedCaseAndOddIdsAndStrayBinary) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  // Ignored: ids of 7 and 9 characters, a non-hex id, no id; a 5-byte message and one of type 0x02.
  for (const char* odd : {R"({"type":"client-open","c":"abcdef0"})", R"({"type":"client-open","c":"abcdef012"})",
                          R"({"type":"client-open","c":"abcdefgh"})", R"({"type":"client-open"})", "not json"})
    r.ask(std::string("box-text ") + odd);
  r.ask("box-bin 01abcdef01");
  r.ask("box-bin 02abcdef01" + hex_encode(SealedClient().hello()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.hub->sessions().size(), 0u);
  EXPECT_EQ(r.status(), "connected to " + r.label());

  // Mixed case is taken, and the channel answers under the lower-case id.
  r.ask(R"(box-text {"type":"client-open","c":"AbCd0123"})");
  SealedClient first;
  r.ask("send abcd0123 " + hex_encode(first.hello()));
  std::string answer = r.ask("next abcd0123");
  ASSERT_TRUE(answer.starts_with("BIN ")) << answer;
  ASSERT_TRUE(first.accept(unhex(answer.substr(4)), r.hub->box_id(), r.hub->box_public_key()));
  EXPECT_EQ(field(r.next_text(first, "abcd0123"), "type"), "hello");

  // The same id again replaces the channel: the old session ends, a new one answers a new hello.
  r.ask(R"(box-text {"type":"client-open","c":"abcd0123"})");
  SealedClient second;
  r.ask("send abcd0123 " + hex_encode(second.hello()));
  answer = r.ask("next abcd0123");
  ASSERT_TRUE(answer.starts_with("BIN ")) << answer;
  EXPECT_TRUE(second.accept(unhex(answer.substr(4)), r.hub->box_id(), r.hub->box_public_key()));
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (r.hub->sessions().size() != 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.hub->sessions().size(), 1u);
}

TEST(RelayChannels, ARefusedHelloOrFrameEndsOnlyItsChannel) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  SealedClient good;
  const std::string good_id = r.open_sealed(good);
  ASSERT_FALSE(good_id.empty());

  const std::string bad_hello = r.ask("open").substr(7);
  r.ask(fmt::format("send {} {}", bad_hello, hex_encode(SealedClient().hello().substr(0, 81))));
  EXPECT_EQ(r.ask("next " + bad_hello), "CLOSED 4000");

  SealedClient replayer;
  const std::string bad_frame = r.open_sealed(replayer);
  ASSERT_FALSE(bad_frame.empty());
  replayer.seal.counter = 1;
  r.ask(fmt::format("send {} {}", bad_frame, hex_encode(replayer.sealed(R"({"type":"ping"})"))));
  std::string got;
  do {
    got = r.ask("next " + bad_frame);
  } while (got.starts_with("BIN "));
  EXPECT_EQ(got, "CLOSED 4000");

  std::vector<std::string> whys;
  for (const auto& e : r.f.audited())
    if (e.kind == "e2e.refused") whys.push_back(qm::proto::to_json(e.data));
  EXPECT_THAT(whys, ElementsAre(R"({"why":"not a handshake"})", R"({"why":"frame counter 1, expected 0"})"));
  // The other channel and the connection go on.
  EXPECT_EQ(field(r.next_text(good, good_id), "type"), "hello");
  EXPECT_EQ(r.status(), "connected to " + r.label());
}

TEST(RelayLiveness, PingsWhenIdleAndGivesUpOnASilentRelay) {
  RelayFixture r;
  r.ask("mode silence");
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  r.clock.advance(24s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.ask("pings"), "PINGS 0");
  r.clock.advance(2s);
  const auto give_up = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (r.ask("pings") != "PINGS 1" && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.ask("pings"), "PINGS 1");
  r.clock.advance(65s);  // 91 s since the relay last said anything
  ASSERT_TRUE(r.status_fails_with("not connected: the relay went quiet")) << r.status();
  auto kinds = r.audit_kinds();
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"channel.up", "channel.down"}));
}

TEST(RelayCut, ClientsHearTheCutThenNoDiallingUntilRestored) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  testing::ClientDevice device;
  ASSERT_TRUE(device.pair(*r.hub, {"read"}, std::nullopt, testing::kClock));
  SealedClient c;
  const std::string id = r.open_sealed(c);
  ASSERT_TRUE(sign_in(r, c, id, device));

  r.f.conversations->cut_remote_access();
  const std::string bye = r.next_text(c, id);
  EXPECT_EQ(field(bye, "type"), "bye");
  EXPECT_EQ(field(bye, "reason"), "remote access was cut");
  EXPECT_EQ(r.ask("next " + id), "CLOSED 4000");
  ASSERT_TRUE(r.status_becomes("cut"));
  const std::string boxes = r.ask("boxes");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.ask("boxes"), boxes);
  EXPECT_EQ(r.status(), "cut");

  r.hub->restore_remote_access();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  EXPECT_EQ(r.ask("boxes"), "BOXES 2 2 2");
}

TEST(RelayMend, ARelayThatStopsReadingEndsEachChannelAsSlow) {
  RelayFixture r;
  r.start();
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  std::vector<SealedClient> clients(4);
  const std::vector<std::string> ids = signed_in_channels(r, clients);
  ASSERT_EQ(ids.size(), clients.size());
  const std::size_t heap_before = live_heap_bytes();
  r.ask("stop-reading");
  // Events fill the relay's socket (the kernel's buffers on both sides, tens of MiB on loopback),
  // the WebSocket's share and then each channel's share...
  const std::string event(4096, 'e');
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < 1024; ++i) r.hub->emit_event(std::nullopt, "status", qm::proto::Value(event), false);
    std::this_thread::sleep_for(50ms);
  }
  // ...and the clients keep calling, so the answers pile up past the bound of a slow client.
  const std::string ping = std::string(R"({"type":"ping","id":")") + std::string(16384, 'p') + "\"}";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::size_t rounds = 0;
  while (r.hub->sessions().size() > 0 && std::chrono::steady_clock::now() < give_up) {
    for (std::size_t i = 0; i < clients.size(); ++i)
      r.ask(fmt::format("send {} {}", ids[i], hex_encode(clients[i].sealed(ping))));
    ++rounds;
  }
  // Without a bound the channels would never fall behind: everything would wait in the hub.
  EXPECT_EQ(r.hub->sessions().size(), 0u) << "after " << rounds << " rounds";
  // What still waits for the relay is its WebSocket's share and the ended channels' last frames;
  // 64 MiB of events went to each channel. A channel leaves the hub's list before its thread has
  // let go of what it held, which on a busy machine can take a moment.
  const auto settled = std::chrono::steady_clock::now() + qm::testing::kEventually;
  while (live_heap_bytes() >= heap_before + 16 * 1048576 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(20ms);
  EXPECT_LT(live_heap_bytes(), heap_before + 16 * 1048576) << (live_heap_bytes() - heap_before);
  r.clock.advance(91s);
  ASSERT_TRUE(r.status_fails_with("not connected: the relay is not reading")) << r.status();
}

// The hub's end of its connection to the relay on `port`; -1 when there is none.
int hub_socket_to(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// The hub's output held up by a relay that stopped reading: a burst to every channel fills the
// socket, the WebSocket's share and then the outbox, where each channel's last frames wait with no
// more to follow. When the relay reads again its socket takes each hand-over whole, so no wake is
// owed for what still waits: the relay thread must pass again at once. Its poll here is ten
// minutes, so a thread that waits for it holds the channels' last frames back for good.
TEST(RelayForwarding, HeldUpOutputBeyondOneHandOverAllArrivesOnceTheRelayReadsAgain) {
  RelayFixture r;
  RelayOptions o = r.options();
  o.poll = std::chrono::minutes(10);
  r.start(r.url(), o);
  ASSERT_TRUE(r.status_becomes("connected to " + r.label()));
  std::vector<SealedClient> clients(kMostRelayChannels);
  const std::vector<std::string> ids = signed_in_channels(r, clients);
  ASSERT_EQ(ids.size(), clients.size());
  const int fd = hub_socket_to(r.fake.port());
  ASSERT_GE(fd, 0);
  auto send_buffer = [fd](int bytes) { return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); };
  // The least send buffer while the relay does not read: the burst then waits in the hub.
  ASSERT_EQ(send_buffer(4096), 0);
  r.ask("stop-reading");
  // Five events of 60 KiB per channel, 2.4 MiB in all: the socket and the WebSocket's share take
  // about half; the rest (up to three frames a channel, whose backlog stays under the slow bound)
  // waits in the outbox, more than one hand-over, with nothing left in the sessions to follow it.
  constexpr int kEvents = 5;
  const std::string filler(60 * 1024, 'e');
  for (int i = 0; i < kEvents; ++i)
    r.hub->emit_event(std::nullopt, "status", qm::proto::Value(fmt::format("{:06d}{}", i, filler)), false);
  // Time for the sessions to hand the burst over; on a slow machine part of it may still be on its
  // way, which lets it through either way but never fails a sound relay thread.
  std::this_thread::sleep_for(500ms);
  // A send buffer well beyond one hand-over, as a fast relay's socket grows to.
  ASSERT_EQ(send_buffer(4 * 1048576), 0);
  r.ask("start-reading");

  const std::string last = fmt::format("\"{:06d}e", kEvents - 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string got;
    for (int n = 0; n < kEvents + 4 && got.find(last) == std::string::npos; ++n) {
      got = r.next_text(clients[i], ids[i]);
      if (got == "NONE" || got.starts_with("CLOSED")) break;
    }
    EXPECT_NE(got.find(last), std::string::npos) << "channel " << i << ": " << got.substr(0, 80);
  }
}

}  // namespace
}  // namespace qm::hub

namespace qm::hub {
namespace {

// What a client sends waits for its session in a bounded inbox: past the bound the relay thread
// drops the channel instead of holding more.
TEST(RelayInboxBound, FramesBeyondTheBoundAreRefusedAndAnEndedChannelTakesNothing) {
  RelayInbox inbox;
  const std::string frame(1048576, 'f');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inbox.put(frame), RelayInbox::Put::taken);
  EXPECT_EQ(inbox.put("x"), RelayInbox::Put::full);
  EXPECT_TRUE(inbox.take().frame.has_value());
  EXPECT_EQ(inbox.put(frame), RelayInbox::Put::taken);  // taken frames make room again
  inbox.mark_ended();
  EXPECT_EQ(inbox.put("x"), RelayInbox::Put::ended);
}

}  // namespace
}  // namespace qm::hub
