// The Telegram channel's way in against the fake Bot API (tests/e2e/support/fake_telegram_cli.mjs),
// whose times are taken on the monotonic clock, the clock steady_clock reads here too:
//  1. The long-poll round trip, from the fake answering a held getUpdates to the next getUpdates
//     arriving: the hub's telegram_poll_loop against the same loop in Node
//     (bench/telegram_node_client.mjs), one update every 10 ms, alternating rounds; the p50 of
//     each side per round, goal at most 2 ms above Node's.
//  2. 1000 updates, one every 10 ms from four paired owners in turn, into a started channel: from
//     the fake's answer carrying an update to its text reaching the conversation's worker (the
//     last step of handle_inbound's delivery, so the time covers handle_inbound whole); p99 per
//     round, goal at most 20 ms.
//  3. A 20 MiB document taken in by telegram_take_attachment (getFile, the download, the inbox
//     file and its audit) against `curl -o` of the same download, alternating rounds; goal at
//     most 1.2x.
// Prints one line per measurement and a "FAIL" line for each goal missed.
// Usage: qm_telegram_in_bench NODE FAKE_CLI NODE_CLIENT [poll|updates|document]: all three, or
// the one named.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/channels/telegram_channel.hpp"
#include "qm-hub/channels/telegram_inbound.hpp"
#include "qm-hub/channels/telegram_poll.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/hub_links.hpp"
#include "qm-hub/store/audit.hpp"
#include "rounds.hpp"
#include "telegram_fake.hpp"

namespace {

using qm::proto::Value;

const int kRounds = qm::bench::rounds_of(6);
constexpr std::chrono::milliseconds kPace{10};
const int kRoundTrips = qm::bench::smoke_or(200, 20);
const int kInjected = qm::bench::smoke_or(1000, 50);
constexpr int kOwners = 4;
constexpr std::chrono::seconds kPollSeconds{50};
constexpr std::size_t kDocument = 20u << 20;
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

double mono_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double number(const Value* v) {
  if (!v) return NAN;
  switch (v->kind()) {
    case Value::Kind::f64: return v->as_f64();
    case Value::Kind::u64: return static_cast<double>(v->as_u64());
    case Value::Kind::i64: return static_cast<double>(v->as_i64());
    default: return NAN;
  }
}

std::string method_of(const Value& call) {
  const Value* m = call.find("method");
  return m && m->is_string() ? m->as_string() : "";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// A worker that notes when each text reaches it.
struct Arrivals {
  std::mutex mu;
  std::map<std::string, double> at;  // text -> mono ms
};

class NotingWorker final : public qm::hub::Worker {
 public:
  explicit NotingWorker(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  qm::base::Result<void> send(const std::string& text) override {
    const double now = mono_ms();
    std::lock_guard lock(arrivals_->mu);
    arrivals_->at.emplace(text, now);
    return {};
  }
  void stop() override {}
  void close() override {}

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

class NotingLauncher final : public qm::hub::Launcher {
 public:
  explicit NotingLauncher(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  qm::base::Result<std::shared_ptr<qm::hub::Worker>> launch(std::shared_ptr<qm::hub::ConversationSink>,
                                                           const qm::hub::StoredConversation&) override {
    return std::make_shared<NotingWorker>(arrivals_);
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// A hub as the daemon makes it: its database, audit log and data directory, owners paired.
struct BenchHub {
  BenchDir dir{"qm-telegram-in-bench"};
  std::shared_ptr<qm::hub::Hub> hub;
  std::shared_ptr<qm::hub::Conversations> conversations;

  explicit BenchHub(std::shared_ptr<qm::hub::Launcher> launcher = nullptr) {
    qm::hub::HubParts parts;
    parts.paths.data = dir.path + "/data";
    parts.paths.state = dir.path + "/state";
    parts.paths.config = dir.path + "/config";
    parts.paths.runtime = dir.path + "/run";
    // A busy owner: the per-sender limit is not what is measured.
    parts.settings.limits.messages_per_minute = 1000000;
    parts.store = *qm::hub::Store::open(dir.path + "/hub.db");
    parts.audit_log = std::move(*qm::hub::open_audit_log(dir.path + "/audit.db"));
    parts.box_key = qm::hub::generate_box_key();
    parts.log = [](qm::hub::LogLevel, std::string_view, std::string_view) {};
    hub = *qm::hub::Hub::create(std::move(parts));
    (void)qm::base::create_dirs(hub->paths().hub_data_dir(), 0700);
    conversations = qm::hub::Conversations::create(hub, std::move(launcher));
    for (int i = 0; i < kOwners; ++i)
      (void)hub->store().upsert_chat_account(qm::hub::StoredChatAccount{
          "telegram", std::to_string(1000 + i), "Owner", {"chat", "approve"}, 1, std::nullopt});
  }
};

// The getUpdates calls of a run, in arrival order.
std::vector<Value> polls_of(std::vector<Value> calls) {
  std::vector<Value> out;
  for (auto& c : calls)
    if (method_of(c) == "getUpdates") out.push_back(std::move(c));
  return out;
}

// Injects `count` private messages, one each pace, "n<first>" onward from the owners in turn, and
// waits until a poll past the last of them has arrived. The calls of the run, in order. The fake
// notes an answer on its call, so no call is looked at before: one reported while held would
// show no answer.
std::vector<Value> inject(BenchFake& fake, int first, int count) {
  // The first poll is held by then; were it not, it would only find its update waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Value> seen;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    std::this_thread::sleep_until(start + kPace * k);
    const int owner = 1000 + k % kOwners;
    fake.ask(fmt::format(R"(update {{"message":{{"message_id":{},"from":{{"id":{},"first_name":"Owner"}},)"
                         R"("chat":{{"id":{},"type":"private"}},"text":"n{}"}}}})",
                         first + k, owner, owner, first + k));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    for (auto& c : fake.calls()) seen.push_back(std::move(c));
    // Answered polls carry every update; the one after the last answer shows it was taken.
    std::size_t carried = 0;
    bool after = false;
    for (const auto& c : seen) {
      if (method_of(c) != "getUpdates") continue;
      if (const Value* ids = c.find("ids"); ids && ids->is_array()) carried += ids->as_array().size(), after = false;
      else after = carried > 0;
    }
    if ((carried >= static_cast<std::size_t>(count) && after) || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

// From each answered poll to the arrival of the next one.
std::vector<double> round_trips(const std::vector<Value>& calls) {
  const auto polls = polls_of(calls);
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
    const double answered = number(polls[i].find("answered"));
    if (!std::isnan(answered)) out.push_back(number(polls[i + 1].find("mono")) - answered);
  }
  return out;
}

void long_poll_round_trip(const std::string& node, const std::string& cli, const std::string& client) {
  BenchFake fake(node, cli);
  int next = 1;
  std::vector<double> ours_p50, peer_p50, above;
  auto run = [&](bool ours) -> double {
    (void)fake.calls();
    std::optional<BenchHub> bench;
    std::optional<qm::hub::TelegramUpdates> updates;
    std::stop_source stop;
    std::thread loop, drain;
    std::optional<qm::base::Subprocess> child;
    if (ours) {
      bench.emplace();
      updates.emplace(qm::hub::kMostWaitingUpdates);
      loop = std::thread([&] {
        const qm::hub::PollReport report{qm::hub::hub_link_report(bench->hub, "telegram", "qm_telegram_in_bench"),
                                         "polling as @bench"};
        qm::hub::telegram_poll_loop(*bench->hub, fake.api(), stop.get_token(), kPollSeconds, *updates, report);
      });
      drain = std::thread([&] {
        while (!stop.stop_requested()) (void)updates->receive(qm::base::Deadline::after(std::chrono::milliseconds(100)));
      });
    } else {
      qm::base::SpawnSpec launch;
      launch.argv = {node, client, fake.base(), std::string(kBenchToken), "poll", std::to_string(kPollSeconds.count())};
      launch.out = qm::base::StdStream::null;
      launch.err = qm::base::StdStream::inherit;
      auto spawned = qm::base::Subprocess::spawn(launch);
      if (!spawned) {
        fail("the Node poller did not start: " + spawned.error());
        return -1;
      }
      child.emplace(std::move(*spawned));
    }
    const std::vector<double> trips = round_trips(inject(fake, next, kRoundTrips));
    next += kRoundTrips;
    if (ours) {
      stop.request_stop();
      loop.join();
      drain.join();
    } else {
      (void)child->kill_and_reap();
    }
    if (trips.size() < static_cast<std::size_t>(kRoundTrips) / 2) {
      fail(fmt::format("{}: only {} round trips seen", ours ? "the hub" : "Node", trips.size()));
      return -1;
    }
    const double p50 = percentile(trips, 0.5);
    (ours ? ours_p50 : peer_p50).push_back(p50);
    return p50;
  };
  auto r = qm::bench::compare_rounds(kRounds, [&] { return run(true); }, [&] { return run(false); });
  if (!r) {
    fail("the long-poll round trip was not measured");
    return;
  }
  for (std::size_t i = 0; i < ours_p50.size() && i < peer_p50.size(); ++i) above.push_back(ours_p50[i] - peer_p50[i]);
  qm::bench::print_ratios("long-poll round trip, p50 of each side per round", kRounds, *r, "at most 2 ms above Node's");
  const Spread a = spread(above);
  const Spread o = spread(ours_p50);
  const Spread p = spread(peer_p50);
  std::printf("  hub p50 min / median / max %.3f / %.3f / %.3f ms; Node %.3f / %.3f / %.3f ms; "
              "hub above Node %.3f / %.3f / %.3f ms\n",
              o.min, o.median, o.max, p.min, p.median, p.max, a.min, a.median, a.max);
  if (a.median > 2.0) missed(fmt::format("the hub's round trip is {:.3f} ms above Node's", a.median));
}

void updates_to_handle_inbound(const std::string& node, const std::string& cli) {
  std::vector<double> p99s, p50s;
  int next = 1;
  for (int round = 0; round < kRounds; ++round) {
    BenchFake fake(node, cli);
    auto arrivals = std::make_shared<Arrivals>();
    BenchHub bench(std::make_shared<NotingLauncher>(arrivals));
    auto channel = qm::hub::start_telegram(bench.conversations, qm::hub::TelegramOptions{fake.base(), std::string(kBenchToken), kPollSeconds, nullptr});
    if (!channel) {
      fail("the channel did not start: " + channel.error().why);
      return;
    }
    const auto calls = inject(fake, next, kInjected);
    // Every text reaches its worker.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::size_t got = 0;
      {
        std::lock_guard lock(arrivals->mu);
        got = arrivals->at.size();
      }
      if (got >= static_cast<std::size_t>(kInjected) || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*channel)->stop();
    channel->reset();

    std::map<int64_t, double> answered;  // update_id -> when the fake answered with it
    for (const auto& poll : polls_of(calls)) {
      const Value* ids = poll.find("ids");
      if (!ids || !ids->is_array()) continue;
      for (const auto& id : ids->as_array()) answered[static_cast<int64_t>(number(&id))] = number(poll.find("answered"));
    }
    std::vector<double> latencies;
    {
      std::lock_guard lock(arrivals->mu);
      // The fake numbers the updates in injection order from 1.
      for (int k = 0; k < kInjected; ++k) {
        const auto reached = arrivals->at.find(fmt::format("n{}", next + k));
        const auto sent = answered.find(k + 1);
        if (reached != arrivals->at.end() && sent != answered.end()) latencies.push_back(reached->second - sent->second);
      }
    }
    next += kInjected;
    if (latencies.size() != static_cast<std::size_t>(kInjected)) {
      fail(fmt::format("round {}: {} of {} updates reached a worker", round, latencies.size(), kInjected));
      continue;
    }
    p99s.push_back(percentile(latencies, 0.99));
    p50s.push_back(percentile(latencies, 0.5));
  }
  if (p99s.empty()) return;
  const Spread s = spread(p99s);
  const Spread m = spread(p50s);
  std::printf("%d updates a round, one every %lld ms, fake's answer to the worker, %zu rounds (load %.2f):\n",
              kInjected, static_cast<long long>(kPace.count()), p99s.size(), qm::bench::load_1min());
  std::printf("  p99 min / median / max %.2f / %.2f / %.2f ms (goal at most 20 ms); p50 %.2f / %.2f / %.2f ms\n",
              s.min, s.median, s.max, m.min, m.median, m.max);
  // As with the ratios, the median round decides: one round's busy moment shows in the maximum.
  if (s.median > 20.0) missed(fmt::format("the p99 from the fake's answer to handle_inbound is {:.2f} ms", s.median));
}

void document_in(const std::string& node, const std::string& cli) {
  BenchFake fake(node, cli);
  BenchHub bench;
  const qm::hub::TelegramContext ctx{bench.conversations, fake.api(), std::make_shared<qm::hub::TailViews>(), nullptr};
  if (fake.ask(fmt::format("file doc documents/file_1.bin {}", kDocument)) != "OK") {
    fail("the fake took no file");
    return;
  }
  const Value message(qm::proto::Object{
      {"document", Value(qm::proto::Object{{"file_id", "doc"}, {"file_name", "big.bin"},
                                           {"mime_type", "application/octet-stream"},
                                           {"file_size", static_cast<uint64_t>(kDocument)}})}});
  const std::string inbox = bench.hub->paths().hub_data_dir() + "/inbox/telegram";
  const std::string url = fmt::format("{}/file/bot{}/documents/file_1.bin", fake.base(), kBenchToken);
  const std::string copy = bench.dir.path + "/curl.bin";
  auto ours = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    const auto taken = qm::hub::telegram_take_attachment(ctx, message, "1000", 1000, false);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::size_t saved = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
      saved += std::filesystem::file_size(entry.path());
      std::filesystem::remove(entry.path());
    }
    if (taken.files.size() != 1 || saved != kDocument) {
      fail("the document was not taken in whole");
      return -1;
    }
    (void)fake.calls();
    return ms;
  };
  auto curl = [&]() -> double {
    qm::base::RunSpec run;
    run.spawn.argv = {"curl", "-s", "-f", "-o", copy, url};
    run.deadline = qm::base::Deadline::after(std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::now();
    auto done = qm::base::run(run);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    struct stat st {};
    if (!done || !done->status.success() || ::stat(copy.c_str(), &st) != 0 ||
        static_cast<std::size_t>(st.st_size) != kDocument) {
      fail("curl did not fetch the document");
      return -1;
    }
    ::unlink(copy.c_str());
    (void)fake.calls();
    return ms;
  };
  (void)ours();  // the first download warms the fake's buffers and the page cache for both
  auto r = qm::bench::compare_rounds(kRounds, ours, curl);
  if (!r) {
    fail("the document was not measured");
    return;
  }
  qm::bench::print_ratios("a 20 MiB document: telegram_take_attachment against curl -o", kRounds, *r, "at most 1.2x");
  if (r->median > 1.2) missed(fmt::format("taking the document in took {:.2f}x curl's time", r->median));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc == 5 ? argv[4] : "";
  if ((argc != 4 && argc != 5) || (argc == 5 && only != "poll" && only != "updates" && only != "document")) {
    std::fprintf(stderr, "usage: qm_telegram_in_bench NODE FAKE_CLI NODE_CLIENT [poll|updates|document]\n");
    return 2;
  }
  if (only.empty() || only == "poll") long_poll_round_trip(argv[1], argv[2], argv[3]);
  if (only.empty() || only == "updates") updates_to_handle_inbound(argv[1], argv[2]);
  if (only.empty() || only == "document") document_in(argv[1], argv[2]);
  return failures ? 1 : 0;
}
