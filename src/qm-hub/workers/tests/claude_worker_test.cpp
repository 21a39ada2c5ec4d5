// A Claude Code worker against a scripted stand-in: one turn's output as bookkeeping, the ends
// it can come to (stop, close, idle, exit, broken output) and what each leaves behind.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude_test_support.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Value;
using testing::ClaudeHub;
using testing::process_gone;
using testing::slurp;
using testing::wait_for;
using Clock = std::chrono::steady_clock;

bool dir_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string why_of(const AuditEntry& e) {
  const auto* why = e.data.find("why");
  return why && why->is_string() ? why->as_string() : "";
}

TEST(ClaudeWorker, OneTurnBecomesDeltasMessagesToolUsesAndAnAuditedResult) {
  ClaudeHub c;
  c.make(ClaudeTiming{60s, 5000ms, 0ms, 3000ms});  // every delta goes out at once
  const std::string id = c.h.create();
  c.h.emitted();
  const std::string turn = "say \"hi\"\nplease \u00e9\t\x01";
  ASSERT_EQ(c.send(id, turn), "");
  ASSERT_TRUE(wait_for([&] { return !c.h.audited("worker.turn").empty(); }));
  // The calls that never asked are posted by their result or, at the latest, at the turn's end.
  EXPECT_TRUE(wait_for([&] { return c.h.row(id).info.state == qm::proto::ConversationState::idle; }));

  // The turn went in as one compact JSON line.
  EXPECT_EQ(slurp(c.log + ".in"),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say \"hi\"\nplease )"
            "\u00e9\\t\\u0001\"}]}}\n");

  std::vector<std::string> deltas;
  std::string delta_id, out_id;
  std::vector<std::string> outs;
  for (const auto& e : c.h.emitted()) {
    if (e.kind == "message.delta") {
      deltas.push_back(e.data.find("text")->as_string());
      delta_id = e.data.find("id")->as_string();
    } else if (e.kind == "message.out") {
      outs.push_back(e.data.find("sender")->as_string() + ": " + e.data.find("text")->as_string());
      if (e.data.find("sender")->as_string() == "claude") out_id = e.data.find("id")->as_string();
    }
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo, ", "owner"}));
  EXPECT_EQ(delta_id, out_id);
  EXPECT_EQ(outs, (std::vector<std::string>{"claude: Hello, \nowner", "Bash: ran: curl -s x", "?: ? {}",
                                            "Read: read /etc/hosts"}));
  auto actions = c.h.audited("action");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].data, Value(qm::proto::Object{{"tool", "Bash"}, {"summary", "ran: curl -s x"}}));
  EXPECT_TRUE(c.h.conversations->turn_taint().is_tainted(id));
  auto turns = c.h.audited("worker.turn");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].actor, "claude");
  EXPECT_EQ(turns[0].channel, "worker");
  EXPECT_EQ(turns[0].data, Value(qm::proto::Object{{"subtype", "success"}, {"cost_usd", 0.25}, {"turns", 2}}));
  EXPECT_TRUE(wait_for([&] { return c.h.row(id).info.state == qm::proto::ConversationState::idle; }));
  EXPECT_EQ(c.h.row(id).info.last, "Hello, \nowner");
}

TEST(ClaudeWorker, DeltasWithinTheIntervalAreHeldBackAndFlushedBeforeTheMessage) {
  ClaudeHub c;
  c.make(ClaudeTiming{60s, 5000ms, 10s, 3000ms});
  const std::string id = c.h.create();
  c.h.emitted();
  ASSERT_EQ(c.send(id, "hi"), "");
  ASSERT_TRUE(wait_for([&] { return !c.h.audited("worker.turn").empty(); }));
  std::vector<std::string> seen;
  for (const auto& e : c.h.emitted())
    if (e.kind == "message.delta" || e.kind == "message.out")
      seen.push_back(e.kind + " " + e.data.find("text")->as_string());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "message.delta Hello, owner");
  EXPECT_EQ(seen[1], "message.out Hello, \nowner");
}

TEST(ClaudeWorker, ErrorResults) {
  ClaudeHub c;
  const std::string id = c.started("error");
  // Each note follows its turn's audit entry.
  ASSERT_TRUE(wait_for([&] { return c.texts_by(id, "hub").size() == 2; }));
  EXPECT_EQ(c.texts_by(id, "hub"),
            (std::vector<std::string>{
                "It stopped with an error (success). boom",
                "It stopped: it reached the most turns a conversation is allowed (hub.claude.max_turns)."}));
  auto turns = c.h.audited("worker.turn");
  EXPECT_EQ(turns[0].data, Value(qm::proto::Object{{"subtype", "success"}, {"cost_usd", nullptr}, {"turns", 1}}));
  EXPECT_EQ(turns[1].data, Value(qm::proto::Object{{"subtype", "error_max_turns"}, {"cost_usd", 3.0}, {"turns", 40}}));
}

// A process that ignores SIGTERM, with a grandchild that ignores it too: both are gone once stop
// returns, after the grace, and the end is reported once, as stopped.
TEST(ClaudeWorker, StopEndsAGroupThatIgnoresSigterm) {
  ASSERT_TRUE(qm::base::become_child_subreaper());  // as the hub does: the grandchild comes back to us
  ClaudeHub c;
  const std::string id = c.started("stubborn");
  const pid_t child = c.pid();
  const pid_t grandchild = c.logged_pid(".grandchild");
  auto worker = c.h.conversations->workers().find(id);
  ASSERT_TRUE(worker);
  auto t0 = Clock::now();
  worker->stop();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3s + qm::testing::kLateness);
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(wait_for([&] { return process_gone(grandchild); }));
  EXPECT_EQ(worker->send("more").error(), "the session has ended");
  // The output thread ends without a report of its own; the session directory goes.
  ASSERT_TRUE(wait_for([&] { return !dir_exists(c.paths.runtime + "/quellmark-sessions/hub-" + id); }));
  std::this_thread::sleep_for(100ms);
  auto ended = c.ended(id);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(why_of(ended[0]), "stopped");
  EXPECT_FALSE(c.h.conversations->workers().find(id));
}

TEST(ClaudeWorker, CloseDuringATurnReportsNothing) {
  ClaudeHub c;
  const std::string id = c.started("idle");
  const pid_t child = c.pid();
  auto workers = c.h.conversations->workers().take_all();
  ASSERT_EQ(workers.size(), 1u);
  workers[0]->close();
  EXPECT_TRUE(process_gone(child));
  EXPECT_FALSE(dir_exists(c.paths.runtime + "/quellmark-sessions/hub-" + id));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c.ended(id).empty());
}

TEST(ClaudeWorker, ExitWithLongErrorOutput) {
  ClaudeHub c;
  const std::string id = c.started("stderr");
  ASSERT_TRUE(wait_for([&] { return !c.ended(id).empty(); }));
  EXPECT_EQ(why_of(c.ended(id)[0]), "exited (Some(1))");
  auto notes = c.texts_by(id, "hub");
  // The kept tail is the last 2000 bytes: the end of the long line, then the last one.
  std::string tail = std::string(2000 - 14, 'e') + "\nthe last line";
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Claude Code stopped: " + tail.substr(0, 299) + "\u2026");
  EXPECT_TRUE(process_gone(c.pid()));
  EXPECT_FALSE(c.h.conversations->workers().find(id));
}

// A line that is not UTF-8 is read with U+FFFD instead of ending the reading; the exit is then
// waited for and reported as it was, and nothing is left unreaped.
TEST(ClaudeWorker, OutputThatIsNotUtf8) {
  ClaudeHub c;
  const std::string id = c.started("badutf8");
  ASSERT_TRUE(wait_for([&] { return !c.ended(id).empty(); }));
  EXPECT_EQ(why_of(c.ended(id)[0]), "exited (Some(0))");
  EXPECT_EQ(c.texts_by(id, "claude"), (std::vector<std::string>{"caf\uFFFD ok"}));
  EXPECT_TRUE(process_gone(c.pid()));
  EXPECT_FALSE(dir_exists(c.paths.runtime + "/quellmark-sessions/hub-" + id));
}

// The idle end comes at the first look after the limit: between L and L plus one period.
TEST(ClaudeWorker, IdleEnd) {
  ClaudeHub c;
  const auto limit = 600ms, period = 200ms;
  c.make(ClaudeTiming{limit, period, 100ms, 3000ms});
  const std::string id = c.h.create();
  ASSERT_EQ(c.send(id, "hi"), "");
  // The turn's last line is its last activity.
  ASSERT_TRUE(wait_for([&] { return !c.h.audited("worker.turn").empty(); }));
  auto sent = Clock::now();
  // The idle entry is written when the watch decides, before the process is ended; the watch's
  // thread may run late on a loaded machine.
  ASSERT_TRUE(wait_for([&] { return !c.h.audited("worker.idle").empty(); }));
  auto took = Clock::now() - sent;
  EXPECT_GE(took, limit - 50ms);
  EXPECT_LT(took, limit + period + qm::testing::kLateness);
  ASSERT_TRUE(wait_for([&] { return !c.ended(id).empty(); }));
  EXPECT_EQ(why_of(c.ended(id)[0]), "idle");
  auto idle = c.h.audited("worker.idle");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].data, Value(qm::proto::Object{{"minutes", 0}}));
  EXPECT_TRUE(process_gone(c.pid()));
  EXPECT_FALSE(dir_exists(c.paths.runtime + "/quellmark-sessions/hub-" + id));
}

// A process that has closed its input takes no turn; the error says why.
TEST(ClaudeWorker, SendToAProcessThatHasGone) {
  ::signal(SIGPIPE, SIG_IGN);  // as the hub does
  ClaudeHub c;
  c.set_env("FAKE_CLAUDE_MODE", "gone");
  StoredConversation row;
  row.info.id = "c_gone";
  row.info.target.kind = qm::proto::TargetKind::claude;
  auto worker = c.make()->launch(c.h.f.conversations, row);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_TRUE(wait_for([&] { return !c.ended("c_gone").empty(); }));
  auto sent = (*worker)->send("hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the session closed its input (Broken pipe (os error 32))");
  EXPECT_EQ(why_of(c.ended("c_gone")[0]), "exited (Some(0))");
}

// A worker that is mid-turn is never idle.
TEST(ClaudeWorker, ABusyWorkerIsNotIdle) {
  ClaudeHub c;
  c.set_env("FAKE_CLAUDE_MODE", "idle");
  c.make(ClaudeTiming{100ms, 50ms, 100ms, 3000ms});
  const std::string id = c.h.create();
  ASSERT_EQ(c.send(id, "hi"), "");  // sets busy; the stand-in never answers
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c.ended(id).empty());
}

}  // namespace
}  // namespace qm::hub
