// The Telegram sender against the fake Bot API (tests/e2e/support/fake_telegram_cli.mjs):
//  1. sendMessage calls per second, answered at once, a new connection per call: the hub's
//     telegram_send_message against a Node http.request client (agent: false) in the same run,
//     in alternating rounds (each side goes first in every other round), with the time of each
//     round's calls as min / median / max of hub / Node; the hub's client must reach at least
//     1x (a median ratio of times at most 1).
//  2. Eight conversations streaming 50 pieces a second each into a real hub while the fake answers
//     every call 200 ms late, with an approval question now and then: sends and edits per streamed
//     message per second (at most one), the p50 from message.out to the fake receiving the final
//     edit (bound: 200 ms plus one 250 ms cycle), the subscription's high-water mark (below 8192)
//     and the questions that arrived (all of them).
// Prints one line per measurement and a "FAIL" line for each bound missed.
// Usage: qm_telegram_bench NODE FAKE_CLI NODE_CLIENT
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/channels/telegram_api.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/core/hub.hpp"
#include "rounds.hpp"
#include "telegram_fake.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm::proto::Object;
using qm::proto::Value;

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

// A time goal missed: the short form only says so.
void missed(const std::string& what) {
  if (qm::bench::smoke()) std::printf("missed (short form, not counted): %s\n", what.c_str());
  else fail(what);
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void calls_per_second(const std::string& node, const std::string& cli, const std::string& client) {
  BenchFake fake(node, cli);
  const auto api = fake.api();
  const int kCalls = qm::bench::smoke_or(500, 20);
  constexpr int kRounds = 6;
  auto ours = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
      if (!qm::hub::telegram_send_message(api, 42, "hello", false, std::nullopt)) return -1.0;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (void)fake.calls();  // the fake's log stays small
    return took;
  };
  auto theirs = [&] {
    qm::base::RunSpec run;
    run.spawn.argv = {node, client, fake.base(), std::string(kBenchToken), std::to_string(kCalls)};
    run.deadline = qm::base::Deadline::after(std::chrono::seconds(300));
    auto done = qm::base::run(run);
    if (!done || !done->status.success()) return -1.0;
    (void)fake.calls();
    return std::stod(done->out) * 1e3;  // the seconds its calls took, without its start
  };
  auto r = qm::bench::compare_rounds(kRounds, ours, theirs);
  if (!r) {
    fail("a send was not answered, or the Node client failed");
    return;
  }
  qm::bench::print_ratios(fmt::format("sendMessage x {}, a new connection each, hub / Node http.request", kCalls), kRounds,
                          *r, "<= 1.00");
  std::printf("  hub %.0f calls/s, Node %.0f calls/s (medians)\n", kCalls / r->ours_ms * 1e3, kCalls / r->peer_ms * 1e3);
  if (r->median > 1.0) missed(fmt::format("the hub's client reaches {:.2f}x of Node's", 1.0 / r->median));
}

void streaming(const std::string& node, const std::string& cli) {
  BenchFake fake(node, cli);
  BenchDir dir{"qm-telegram-bench"};
  qm::hub::HubParts parts;
  parts.store = *qm::hub::Store::open(dir.path + "/hub.db");
  parts.box_key = qm::hub::generate_box_key();
  parts.log = [](qm::hub::LogLevel, std::string_view, std::string_view) {};
  auto hub = *qm::hub::Hub::create(std::move(parts));
  constexpr int kConversations = 8;
  for (int i = 0; i < kConversations; ++i) {
    qm::hub::StoredConversation row;
    row.info.id = fmt::format("conv_{}", i);
    row.info.title = "bench";
    row.chat = fmt::format("telegram:{}", 1000 + i);
    if (!hub->store().insert_conversation(row)) fail("a conversation was not stored");
  }
  (void)hub->store().upsert_chat_account(
      qm::hub::StoredChatAccount{"telegram", "1000", "Owner", {"chat", "approve"}, 1, std::nullopt});
  fake.ask("delay 200");

  qm::hub::ChatFrame sender(hub, qm::hub::telegram_chat(fake.api(), hub->desk(), std::make_shared<qm::hub::TailViews>()));
  std::stop_source stop;
  std::thread loop([&] { sender.run(stop.get_token()); });
  // The loop subscribes when it starts; an alert that arrives shows it has.
  for (bool ready = false; !ready;) {
    hub->emit_event(std::nullopt, "alert", Object{{"text", "ready"}}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& c : fake.calls()) {
      const Value* text = c.find("body")->find("text");
      ready = ready || (text && text->is_string() && text->as_string() == "ready");
    }
  }

  // Each round every conversation streams for two seconds, 50 pieces a second, their ends spread
  // over a second; one question per round.
  const int kRounds = qm::bench::rounds_of(3);
  std::map<int64_t, int64_t> final_sent;  // chat -> wall ms of the message.out, per round
  std::vector<double> latencies;
  int questions = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    std::vector<bool> ended(kConversations, false);
    std::map<int64_t, int64_t> outs;
    for (int tick = 0;; ++tick) {
      const auto at = start + std::chrono::milliseconds(20 * tick);
      std::this_thread::sleep_until(at);
      const auto elapsed = Clock::now() - start;
      bool all = true;
      for (int i = 0; i < kConversations; ++i) {
        if (ended[i]) continue;
        all = false;
        const std::string conversation = fmt::format("conv_{}", i);
        const std::string id = fmt::format("m{}_{}", round, i);
        if (elapsed >= std::chrono::milliseconds(2000 + 125 * i)) {
          outs[1000 + i] = wall_ms();
          hub->emit_event(conversation, "message.out",
                          Object{{"id", id}, {"role", "claude"}, {"text", fmt::format("final answer {} of round {}", i, round)}},
                          false);
          ended[i] = true;
        } else {
          hub->emit_event(conversation, "message.delta", Object{{"id", id}, {"text", "piece "}}, false);
        }
      }
      if (tick == 50) {
        hub->emit_event(std::nullopt, "approval.asked",
                        Object{{"id", fmt::format("ap_{}", round)}, {"tier", 1}, {"summary", "ls"}}, true);
        ++questions;
      }
      if (all) break;
    }
    // The final edits arrive.
    std::map<int64_t, int64_t> finals;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    std::vector<Value> calls;
    while (finals.size() < outs.size() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (auto& c : fake.calls()) calls.push_back(std::move(c));
      for (const auto& c : calls) {
        const Value& body = *c.find("body");
        const Value* text = body.find("text");
        if (!text || !text->is_string() || !text->as_string().starts_with("final answer")) continue;
        const auto chat = qm::hub::telegram_integer(body.find("chat_id"));
        if (chat && !finals.contains(*chat)) finals[*chat] = qm::hub::telegram_integer(c.find("wall")).value_or(0);
      }
    }
    for (const auto& [chat, out] : outs) {
      if (!finals.contains(chat)) fail(fmt::format("no final form in chat {}", chat));
      else latencies.push_back(static_cast<double>(finals[chat] - out));
    }
    // Sends and edits of each streamed message, their times.
    std::map<int64_t, std::vector<int64_t>> touches;
    int asked = 0;
    for (const auto& c : calls) {
      const Value& body = *c.find("body");
      const Value* text = body.find("text");
      const auto chat = qm::hub::telegram_integer(body.find("chat_id"));
      if (text && text->is_string() && text->as_string() == "Approve this?\n\nls") ++asked;
      if (!text || !text->is_string() || !text->as_string().starts_with("piece") || !chat) continue;
      touches[*chat].push_back(qm::hub::telegram_integer(c.find("at")).value_or(0));
    }
    // Over each streamed message's life, the mean time between its sends and edits.
    int too_often = 0;
    std::size_t updates = 0;
    for (auto& [chat, times] : touches) {
      updates += times.size();
      if (times.size() < 2) continue;
      const double per_second = static_cast<double>(times.size() - 1) * 1000.0 /
                                static_cast<double>(std::max<int64_t>(1, times.back() - times.front()));
      if (per_second > 1.0) ++too_often;
    }
    std::printf("round %d: streamed messages %zu, sends and edits %zu, more than one a second %d, questions %d\n",
                round, touches.size(), updates, too_often, asked);
    if (too_often) fail(fmt::format("{} streamed messages updated more than once a second", too_often));
    if (asked != 1) fail(fmt::format("round {}: {} questions arrived of 1", round, asked));
  }
  stop.request_stop();
  loop.join();

  std::sort(latencies.begin(), latencies.end());
  const double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::printf("message.out to the final edit: p50 %.0f ms over %zu answers (bound 450 ms)\n", p50, latencies.size());
  if (p50 > 450) missed(fmt::format("p50 {:.0f} ms from message.out to the final edit", p50));
  std::printf("subscription high-water mark: %zu events (bound 8192), questions sent %d\n", sender.backlog_high(),
              questions);
  if (sender.backlog_high() >= qm::hub::kSubscriberCapacity) fail("the subscription filled up");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_telegram_bench NODE FAKE_CLI NODE_CLIENT\n");
    return 2;
  }
  calls_per_second(argv[1], argv[2], argv[3]);
  streaming(argv[1], argv[2]);
  return failures ? 1 : 0;
}
