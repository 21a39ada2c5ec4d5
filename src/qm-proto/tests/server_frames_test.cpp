// Server frames byte for byte, one row per kind, and the frames as the hub core's session side
// produces them (hello, events to every live session, the resume decision), through a small
// stand-in of that core.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/server_frames.hpp"

namespace qm::proto {
namespace {

// Writers append, so starting from an empty buffer yields exactly one frame's text.
std::string written(const ServerFrame& f) {
  std::string out;
  write_server_frame(f, out);
  return out;
}

// Each row pins one frame's exact bytes. Absent optionals (issuer, conversation, result, pong id)
// are left out, an empty epoch is still written as "", and the largest 64-bit head prints in full.
// A control character is escaped, while "/" and "é" pass through raw.
TEST(ServerFrames, OneGoldenRowPerKind) {
  // Positional fields: protocol, nonce, server name/version/boxId, epoch, then account mode and
  // issuer.
  HelloFrame hello{1, "n1", {"qm-hub", "0.1.0", "b1"}, "", {"off", std::nullopt}};
  HelloFrame hello_required = hello;
  hello_required.epoch = "e1";
  hello_required.account = {"required", "https://id.example"};
  // The result object is written in insertion order (b before a), not sorted by key.
  ResultFrame deduped = result_frame_ok("c1", Value(Object{{"b", Value(2)}, {"a", Value(1)}}));
  deduped.deduped = true;
  ResultFrame failed{"c2", false, std::nullopt, ErrorBody{ErrorCode::forbidden, "no"}, std::nullopt};

  const std::pair<ServerFrame, std::string_view> rows[] = {
      {hello,
       R"({"type":"hello","protocol":1,"nonce":"n1","server":{"name":"qm-hub","version":"0.1.0","boxId":"b1"},)"
       R"("epoch":"","account":{"mode":"off"}})"},
      {hello_required,
       R"({"type":"hello","protocol":1,"nonce":"n1","server":{"name":"qm-hub","version":"0.1.0","boxId":"b1"},)"
       R"("epoch":"e1","account":{"mode":"required","issuer":"https://id.example"}})"},
      {PairResult{"d_1", "b1", "BK", {"chat", "approve"}},
       R"({"type":"paired","device":"d_1","boxId":"b1","boxKey":"BK","scope":["chat","approve"]})"},
      {ConnectedFrame{1, "", 42, ResumeMode::live, {}, Via::tailnet, "", ""},
       R"({"type":"connected","protocol":1,"epoch":"","head":42,"resumed":"live","scope":[],"via":"tailnet",)"
       R"("device":"","deviceName":""})"},
      {ConnectedFrame{1, "e1", 18446744073709551615u, ResumeMode::replay, {"all"}, Via::relay, "d_1", "Phone"},
       R"({"type":"connected","protocol":1,"epoch":"e1","head":18446744073709551615,"resumed":"replay",)"
       R"("scope":["all"],"via":"relay","device":"d_1","deviceName":"Phone"})"},
      {EventFrame{7, 1700000000000, std::nullopt, "hub.started", Value()},
       R"({"type":"event","seq":7,"ts":1700000000000,"kind":"hub.started","data":null})"},
      {EventFrame{8, 1, "c_1", "message.in", Value(Object{{"text", Value("a\u0001/é")}})},
       R"({"type":"event","seq":8,"ts":1,"conversation":"c_1","kind":"message.in","data":{"text":"a\u0001/é"}})"},
      {GapFrame{GapReason::retention, 3, 9}, R"({"type":"gap","reason":"retention","after":3,"head":9})"},
      {ResultFrame{"c0", true, std::nullopt, std::nullopt, std::nullopt}, R"({"type":"result","id":"c0","ok":true})"},
      {deduped, R"({"type":"result","id":"c1","ok":true,"result":{"b":2,"a":1},"deduped":true})"},
      {result_frame_ok("c3", Value()), R"({"type":"result","id":"c3","ok":true,"result":null})"},
      {failed, R"({"type":"result","id":"c2","ok":false,"error":{"code":"forbidden","message":"no"}})"},
      {PongFrame{std::nullopt, 5}, R"({"type":"pong","ts":5})"},
      {PongFrame{"k3", 5}, R"({"type":"pong","id":"k3","ts":5})"},
      {ErrorFrame{{ErrorCode::unauthorized, "sign in first"}},
       R"({"type":"error","error":{"code":"unauthorized","message":"sign in first"}})"},
      {ByeFrame{"the hub is stopping"}, R"({"type":"bye","reason":"the hub is stopping"})"},
  };
  for (const auto& [frame, text] : rows) EXPECT_EQ(written(frame), text);

  // The writers append to what the buffer holds.
  std::string out = "x";
  // Each writer appends after the existing "x" without clearing, so the three texts follow it back
  // to back.
  write_hub_info({"qm-hub", "0.1.0", "b1"}, out);
  write_account_info({"off", std::nullopt}, out);
  write_server_frame(ByeFrame{"b"}, out);
  EXPECT_EQ(out, R"(x{"name":"qm-hub","version":"0.1.0","boxId":"b1"}{"mode":"off"}{"type":"bye","reason":"b"})");
  EXPECT_EQ(to_json(via_to_value(Via::tunnel)), R"("tunnel")");
}

// The hub core's side of a session, reduced to what decides which frames are written.
class FakeHubCore {
 public:
  // A session's queue holds at most `capacity` texts. The first event that finds it full marks the
  // session dead instead of queueing, and later events skip it.
  struct Session {
    std::size_t capacity = 8;
    std::deque<std::string> queue;
    bool dead = false;
  };

  std::string box_id = "b1";
  std::optional<std::string> stored_epoch;
  std::optional<std::string> issuer;  // set: account mode required
  std::uint64_t clock_ms = 1000;
  std::uint64_t oldest_kept = 1;  // events before it have been pruned

  // A set issuer selects account mode "required"; a missing stored epoch goes out as "".
  ServerFrame hello_frame(std::string nonce) const {
    AccountInfo account = issuer ? AccountInfo{"required", issuer} : AccountInfo{"off", std::nullopt};
    return HelloFrame{1, std::move(nonce), {"qm-hub", "0.1.0", box_id}, stored_epoch.value_or(""), account};
  }

  // Keeps the raw pointer, so the session must outlive every later emit_event.
  void subscribe(Session* s) { sessions_.push_back(s); }
  // Sequence numbers start at 1, so 0 means no event has been logged.
  std::uint64_t head() const { return log_.empty() ? 0 : log_.back().seq; }

  // Writes the frame once; every live session gets a copy of that same text.
  void emit_event(std::optional<std::string> conversation, std::string kind, Value data) {
    // Each event takes the next sequence number and the current clock, which then advances by one;
    // the first two events get ts 1000 and 1001.
    log_.push_back(EventFrame{head() + 1, clock_ms++, std::move(conversation), std::move(kind), std::move(data)});
    std::string text;
    write_server_frame(log_.back(), text);
    // The text written once above is the copy every subscribed session receives.
    for (Session* s : sessions_) {
      if (s->dead) continue;
      if (s->queue.size() >= s->capacity)
        s->dead = true;
      else
        s->queue.push_back(text);
    }
  }

  // Checks run in a fixed order. No last_seq means live, whatever the epoch. An epoch is compared
  // only when one is given. After that come ahead, caught up, pruned, and finally replay.
  std::pair<ResumeMode, std::vector<std::string>> resume_session(std::optional<std::uint64_t> last_seq,
                                                                 const std::optional<std::string>& epoch) const {
    std::uint64_t h = head();
    // Dereferences last_seq; this is only reached after the nullopt check below.
    auto gap = [&](GapReason r) {
      return std::pair{ResumeMode::gap, std::vector<std::string>{written(GapFrame{r, *last_seq, h})}};
    };
    if (!last_seq) return {ResumeMode::live, {}};
    if (epoch && *epoch != stored_epoch.value_or("")) return gap(GapReason::epoch);
    if (*last_seq > h) return gap(GapReason::ahead);
    if (*last_seq == h) return {ResumeMode::live, {}};
    // With oldest_kept 3, last_seq 1 needs seq 2, which is pruned, so it is a gap; last_seq 2
    // needs seq 3 and replays.
    if (*last_seq + 1 < oldest_kept) return gap(GapReason::retention);
    std::vector<std::string> replay;
    for (const EventFrame& e : log_)
      if (e.seq > *last_seq && replay.size() < 5000) replay.push_back(written(e));
    return {ResumeMode::replay, std::move(replay)};
  }

 private:
  std::vector<EventFrame> log_;
  std::vector<Session*> sessions_;
};

TEST(HubSessionFrames, HelloReflectsEpochAndAccountMode) {
  FakeHubCore hub;
  EXPECT_EQ(written(hub.hello_frame("n1")),
            R"({"type":"hello","protocol":1,"nonce":"n1","server":{"name":"qm-hub","version":"0.1.0","boxId":"b1"},)"
            R"("epoch":"","account":{"mode":"off"}})");
  hub.stored_epoch = "ep";
  hub.issuer = "https://id";
  EXPECT_EQ(written(hub.hello_frame("n2")),
            R"({"type":"hello","protocol":1,"nonce":"n2","server":{"name":"qm-hub","version":"0.1.0","boxId":"b1"},)"
            R"("epoch":"ep","account":{"mode":"required","issuer":"https://id"}})");
}

// Session a has room for both events. Session b, with capacity 1, takes the first and is marked
// dead on the second.
TEST(HubSessionFrames, EventsGoOutAsOneTextToEveryLiveSession) {
  FakeHubCore hub;
  FakeHubCore::Session a, b;
  b.capacity = 1;
  hub.subscribe(&a);
  hub.subscribe(&b);
  hub.emit_event("c_1", "message.in", Value(Object{{"text", Value("hi")}}));
  hub.emit_event(std::nullopt, "hub.cut", Value());
  ASSERT_EQ(a.queue.size(), 2u);
  EXPECT_EQ(a.queue[0], R"({"type":"event","seq":1,"ts":1000,"conversation":"c_1","kind":"message.in","data":{"text":"hi"}})");
  EXPECT_EQ(a.queue[1], R"({"type":"event","seq":2,"ts":1001,"kind":"hub.cut","data":null})");
  EXPECT_EQ(b.queue.front(), a.queue.front());
  EXPECT_TRUE(b.dead);  // its queue refused the second text
}

// Five ticks get seq 1 to 5, ts 1000 to 1004 and data 0 to 4; events before seq 3 count as pruned.
TEST(HubSessionFrames, ResumeDecisions) {
  FakeHubCore hub;
  hub.stored_epoch = "ep";
  for (int i = 0; i < 5; ++i) hub.emit_event(std::nullopt, "tick", Value(i));
  hub.oldest_kept = 3;

  // Renders the mode's JSON, the first frame if any, and "+N" for how many more frames follow.
  auto mode = [&](std::optional<std::uint64_t> last, std::optional<std::string> epoch) {
    auto [m, frames] = hub.resume_session(last, epoch);
    return to_json(m) + (frames.empty() ? "" : " " + frames.front()) +
           (frames.size() > 1 ? " +" + std::to_string(frames.size() - 1) : "");
  };
  EXPECT_EQ(mode(std::nullopt, std::nullopt), R"("live")");
  EXPECT_EQ(mode(std::nullopt, "other"), R"("live")");
  // The epoch mismatch is reported before any sequence check.
  EXPECT_EQ(mode(2, "other"), R"("gap" {"type":"gap","reason":"epoch","after":2,"head":5})");
  EXPECT_EQ(mode(9, "ep"), R"("gap" {"type":"gap","reason":"ahead","after":9,"head":5})");
  EXPECT_EQ(mode(5, std::nullopt), R"("live")");
  EXPECT_EQ(mode(1, "ep"), R"("gap" {"type":"gap","reason":"retention","after":1,"head":5})");
  // From seq 3 the replay holds seq 4 (ts 1003, data 3) and seq 5, shown as "+1".
  EXPECT_EQ(mode(3, "ep"), R"("replay" {"type":"event","seq":4,"ts":1003,"kind":"tick","data":3} +1)");
  // An empty epoch is still a given epoch and differs from "ep".
  EXPECT_EQ(mode(1, ""), R"("gap" {"type":"gap","reason":"epoch","after":1,"head":5})");

  // A hub without a stored epoch counts as the empty text.
  FakeHubCore fresh;
  fresh.emit_event(std::nullopt, "tick", Value());
  // With no stored epoch, "" matches; last_seq 1 equals head 1, so the session is live.
  EXPECT_EQ(fresh.resume_session(1, "").first, ResumeMode::live);
  // "ep" differs from the empty stored epoch, so this is an epoch gap even at seq 0.
  EXPECT_EQ(fresh.resume_session(0, "ep").first, ResumeMode::gap);
}

}  // namespace
}  // namespace qm::proto
