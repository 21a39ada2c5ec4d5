/*
 * Tests dispatch_call against a registry of the listing operations plus a counting "echo" and a
 * blocking "slow". Checks run in a fixed order: cut remote access, unknown operation, missing
 * scope, bad arguments, then the handler. Keyed calls store their answer per actor and key in the
 * idem table, and a repeat gets that answer back marked deduped. The stored answers are capped per
 * actor by count and by bytes. Identical keyed calls made at the same time are serialised through
 * the hub's keyed_calls, which holds only the key being run.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "hub_fixture.hpp"
#include "qm-hub/core/operations.hpp"
#include "qm-hub/ops/ops_listing.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::ResultFrame;
using qm::proto::Value;
using testing::HubFixture;

Caller device(std::string id, std::vector<std::string> scopes) {
  return Caller{Caller::Device{std::move(id), "d", std::move(scopes)}};
}

// Builds a call frame, which has an id, the operation name, the arguments (an empty object by
// default) and an optional idempotency key.
qm::proto::CallFrame call(std::string id, std::string op, Value args = Value(Object{}),
                          std::optional<std::string> key = std::nullopt) {
  return {std::move(id), std::move(op), std::move(args), std::move(key)};
}

// Serialises the result frame to its wire text, so each assertion checks the whole answer,
// including the deduped flag.
std::string text(const ResultFrame& f) {
  std::string out;
  qm::proto::write_result_frame(f, out);
  return out;
}

// The one argument of "echo".
struct EchoArgs {
  std::string text;
  // A missing "text" field or one that is not a string is refused with "text is required", as the
  // number 5 and the empty object both show below.
  static constexpr auto json() { return qm::proto::record<EchoArgs>("EchoArgs", qm::proto::field("text", &EchoArgs::text)); }
};

struct Dispatch {
  HubFixture f;
  std::shared_ptr<Hub> hub = f.make();
  OperationRegistry ops;
  // Atomic because the concurrency tests run handlers on several threads.
  std::atomic<int> runs{0};
  Dispatch() {
    add_listing_operations(ops);
    // "echo" needs chat and the text argument; it counts its runs.
    ops.add<EchoArgs, Value>("echo", "chat", [this](Hub&, const Caller&, const EchoArgs& args) {
      ++runs;
      return Value(args.text);
    });
  }
  ResultFrame run(const Caller& c, const qm::proto::CallFrame& frame) { return dispatch_call(*hub, ops, c, frame); }
  // "slow" counts its entries and answers once the gate opens.
  void add_slow(std::shared_future<void> gate, std::atomic<int>& entered) {
    ops.add("slow", {"chat", [gate, &entered](Hub&, const Caller&, const Value&) -> OpResult {
                       ++entered;
                       gate.wait();
                       return Value("done");
                     }});
  }
};

TEST(Dispatch, OrderCutUnknownScopeArgumentsHandler) {
  Dispatch d;
  const Caller reader = device("dev_r", {"read"});
  const Caller chatter = device("dev_c", {"read", "chat"});
  struct Case {
    const char* name;
    Caller caller;
    qm::proto::CallFrame frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown", chatter, call("1", "Status"), R"({"id":"1","ok":false,"error":{"code":"bad_request","message":"unknown call Status"}})"},
      {"unknown with blank", chatter, call("2", "echo "), R"({"id":"2","ok":false,"error":{"code":"bad_request","message":"unknown call echo "}})"},
      {"scope before arguments", reader, call("3", "echo", Value()),
       R"({"id":"3","ok":false,"error":{"code":"forbidden","message":"this connection has no chat scope"}})"},
      {"argument", chatter, call("4", "echo", Value(Object{{"text", 5}})),
       R"({"id":"4","ok":false,"error":{"code":"bad_request","message":"text is required"}})"},
      {"handler", chatter, call("5", "echo", Value(Object{{"text", ""}})), R"({"id":"5","ok":true,"result":""})"},
      {"desk holds every scope", Caller{Caller::Desk{}}, call("6", "echo", Value(Object{{"text", "x"}})),
       R"({"id":"6","ok":true,"result":"x"})"},
      {"listing", reader, call("7", "approval.list"), R"({"id":"7","ok":true,"result":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(d.run(c.caller, c.frame)), c.want) << c.name;

  // After the cut, refusal comes first whether or not the call has a key.
  d.hub->cut_remote_access({});
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("k")})
    EXPECT_EQ(text(d.run(chatter, call("8", "status", Value(), key))),
              R"({"id":"8","ok":false,"error":{"code":"unavailable","message":"remote access is cut"}})");
  // Neither the refused keyed calls nor any earlier call stored a record.
  EXPECT_EQ(testing::raw_int(d.f.db_path(), "SELECT COUNT(*) FROM idem"), 0);
}

TEST(Dispatch, IdempotentRetries) {
  Dispatch d;
  const Caller a = device("dev_a", {"chat"});
  const Caller b = device("dev_b", {"chat"});
  Value args(Object{{"text", "hi"}});
  EXPECT_EQ(text(d.run(a, call("1", "echo", args, "k1"))), R"({"id":"1","ok":true,"result":"hi"})");
  // The repeat is answered from the stored record: the result is the same, the flag is added, and
  // the handler is not run.
  EXPECT_EQ(text(d.run(a, call("2", "echo", args, "k1"))), R"({"id":"2","ok":true,"result":"hi","deduped":true})");
  EXPECT_EQ(d.runs.load(), 1);
  // Another caller with the same key is another record.
  EXPECT_EQ(text(d.run(b, call("3", "echo", args, "k1"))), R"({"id":"3","ok":true,"result":"hi"})");
  EXPECT_EQ(d.runs.load(), 2);
  // An empty key is no key.
  (void)d.run(a, call("4", "echo", args, ""));
  (void)d.run(a, call("5", "echo", args, ""));
  EXPECT_EQ(d.runs.load(), 4);

  // A failure is stored too, and answered again even once the cause is gone.
  EXPECT_EQ(text(d.run(a, call("6", "echo", Value(Object{}), "k2"))),
            R"({"id":"6","ok":false,"error":{"code":"bad_request","message":"text is required"}})");
  EXPECT_EQ(text(d.run(a, call("7", "echo", Value(Object{}), "k2"))),
            R"({"id":"7","ok":false,"error":{"code":"bad_request","message":"text is required"},"deduped":true})");

  // Keys that agree in their first 199 characters and are longer than 200 share one record.
  std::string long_key(199, 'k');
  (void)d.run(a, call("8", "echo", args, long_key + "xx"));
  EXPECT_EQ(text(d.run(a, call("9", "echo", args, long_key + "yy"))), R"({"id":"9","ok":true,"result":"hi","deduped":true})");
}

TEST(Dispatch, AKeyReusedForAnotherCallIsAConflict) {
  Dispatch d;
  const Caller a = device("dev_a", {"chat", "read"});
  (void)d.run(a, call("1", "echo", Value(Object{{"text", "first"}}), "k"));
  const std::string conflict =
      R"({"id":"2","ok":false,"error":{"code":"conflict","message":"idempotency key reused for a different call"}})";
  // The same key with different arguments, or with a different operation as at the next line, is
  // refused without running.
  EXPECT_EQ(text(d.run(a, call("2", "echo", Value(Object{{"text", "second"}}), "k"))), conflict);
  EXPECT_EQ(text(d.run(a, call("2", "approval.list", Value(Object{{"text", "first"}}), "k"))), conflict);
  EXPECT_EQ(d.runs.load(), 1);
  // The first answer stays for true retries.
  EXPECT_EQ(text(d.run(a, call("3", "echo", Value(Object{{"text", "first"}}), "k"))),
            R"({"id":"3","ok":true,"result":"first","deduped":true})");
}

// The attack: one device storing big answers under ever new keys. Its records stay within the
// cap, oldest dropped first, other callers' records untouched; a retry of a dropped key runs again.
TEST(Dispatch, StoredAnswersAreCappedPerCaller) {
  Dispatch d;
  const Caller a = device("dev_a", {"chat"});
  const Caller ab = device("dev_ab", {"chat"});  // its actor extends a's: the prefix must not catch it
  (void)d.run(ab, call("0", "echo", Value(Object{{"text", "keep me"}}), "b0"));
  // Each answer is 64 KiB, and rounds is three times as many as fit under the byte cap.
  const std::string big(64 * 1024, 'x');
  const uint64_t rounds = kKeyedAnswerBytesKept / big.size() * 3;
  for (uint64_t i = 0; i < rounds; ++i) {
    // Advancing the clock gives each record a later time, so the oldest one is dropped first.
    d.f.now->fetch_add(1000);
    (void)d.run(a, call("1", "echo", Value(Object{{"text", big}}), "big" + std::to_string(i)));
  }
  // Records are keyed as "<actor>:<key>". The colon in the LIKE pattern stops the dev_a pattern
  // from matching dev_ab's records.
  auto count_of = [&](const std::string& actor) {
    return testing::raw_int(d.f.db_path(), "SELECT COUNT(*) FROM idem WHERE key LIKE '" + actor + ":%'");
  };
  EXPECT_LE(testing::raw_int(d.f.db_path(), "SELECT SUM(length(result)) FROM idem WHERE key LIKE 'device:dev_a:%'"),
            static_cast<int64_t>(kKeyedAnswerBytesKept));
  EXPECT_GT(count_of("device:dev_a"), 10);
  EXPECT_EQ(count_of("device:dev_ab"), 1);

  Value args(Object{{"text", big}});
  const int before = d.runs.load();
  // The newest key is still stored and the handler does not run.
  EXPECT_TRUE(text(d.run(a, call("2", "echo", args, "big" + std::to_string(rounds - 1)))).ends_with("\"deduped\":true}"));
  EXPECT_EQ(d.runs.load(), before);
  // big0 was dropped, so this retry runs the handler again.
  EXPECT_FALSE(text(d.run(a, call("3", "echo", args, "big0"))).ends_with("\"deduped\":true}"));
  EXPECT_EQ(d.runs.load(), before + 1);

  // By count as well: many small answers keep only the newest.
  for (uint64_t i = 0; i < kKeyedAnswersKept + 20; ++i)
    (void)d.run(ab, call("4", "echo", Value(Object{{"text", "s"}}), "s" + std::to_string(i)));
  EXPECT_EQ(count_of("device:dev_ab"), static_cast<int64_t>(kKeyedAnswersKept));
  EXPECT_TRUE(text(d.run(ab, call("5", "echo", Value(Object{{"text", "s"}}), "s" + std::to_string(kKeyedAnswersKept + 19))))
                  .ends_with("\"deduped\":true}"));
  // A single answer over the byte cap is still kept until a newer one comes.
  const std::string huge(kKeyedAnswerBytesKept + 10, 'y');
  (void)d.run(ab, call("6", "echo", Value(Object{{"text", huge}}), "huge"));
  // The oversized answer is the newest record for this actor, so it is kept and deduped.
  EXPECT_TRUE(text(d.run(ab, call("7", "echo", Value(Object{{"text", huge}}), "huge"))).ends_with("\"deduped\":true}"));
}

TEST(Dispatch, AnUnreadableRecordIsReplacedByTheFreshAnswer) {
  Dispatch d;
  const Caller a = device("dev_a", {"chat"});
  Value args(Object{{"text", "hi"}});
  (void)d.run(a, call("1", "echo", args, "k"));
  // Corrupts every stored result so that it can no longer be parsed.
  testing::raw_exec(d.f.db_path(), "UPDATE idem SET result = '{broken'");
  // An unreadable record is not an error. The call runs again and its fresh answer replaces the
  // record, which the deduped third call shows.
  EXPECT_EQ(text(d.run(a, call("2", "echo", args, "k"))), R"({"id":"2","ok":true,"result":"hi"})");
  EXPECT_EQ(text(d.run(a, call("3", "echo", args, "k"))), R"({"id":"3","ok":true,"result":"hi","deduped":true})");
  EXPECT_EQ(d.runs.load(), 2);
}

TEST(Dispatch, ConcurrentIdenticalKeyedCallsRunOnce) {
  Dispatch d;
  std::promise<void> release;
  std::atomic<int> entered{0};
  d.add_slow(release.get_future().share(), entered);
  const Caller a = device("dev_a", {"chat"});
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i)
    answers.push_back(std::async(std::launch::async, [&, i] { return text(d.run(a, call(std::to_string(i), "slow", Value(), "same"))); }));
  while (entered.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(entered.load(), 1);  // the others wait on the key
  release.set_value();
  int fresh = 0, deduped = 0;
  for (auto& f : answers) {
    std::string t = f.get();
    (t.find("\"deduped\":true") == std::string::npos ? fresh : deduped)++;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(deduped, 3);
  EXPECT_EQ(entered.load(), 1);
}

TEST(Dispatch, ABlockedKeyedCallHoldsOnlyItsOwnKey) {
  Dispatch d;
  std::promise<void> release;
  std::atomic<int> entered{0};
  d.add_slow(release.get_future().share(), entered);
  const Caller a = device("dev_a", {"chat"});
  const Caller b = device("dev_b", {"chat"});
  auto blocked = std::async(std::launch::async, [&] { return d.run(a, call("1", "slow", Value(), "held")); });
  while (entered.load() == 0) std::this_thread::yield();

  // Another key, the same key of another caller, and an unkeyed call all answer while it waits.
  for (const auto& [who, key] : {std::pair{a, std::optional<std::string>("other")},
                                 std::pair{b, std::optional<std::string>("held")},
                                 std::pair{a, std::optional<std::string>()}}) {
    auto other = std::async(std::launch::async,
                            [&, who = who, key = key] { return d.run(who, call("2", "echo", Value(Object{{"text", "hi"}}), key)); });
    ASSERT_EQ(other.wait_for(qm::testing::kEventually), std::future_status::ready);
    EXPECT_TRUE(other.get().ok);
  }
  // Only the blocked call is registered while it waits, and the count returns to zero once it
  // answers.
  EXPECT_EQ(d.hub->keyed_calls().running(), 1u);
  release.set_value();
  EXPECT_TRUE(blocked.get().ok);
  EXPECT_EQ(d.hub->keyed_calls().running(), 0u);
}

TEST(Dispatch, AWaitForAHeldKeyEndsAtItsDeadline) {
  KeyedCalls calls;
  ASSERT_TRUE(calls.claim("k", qm::base::Deadline::after(std::chrono::seconds(1))));
  const auto start = std::chrono::steady_clock::now();
  // The second claim gives up at its own 50 ms deadline, well before the first claim's one second,
  // within the allowed lateness.
  EXPECT_FALSE(calls.claim("k", qm::base::Deadline::after(std::chrono::milliseconds(50))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50) + qm::testing::kLateness);
  // Released, the key can be taken again; a waiter wakes on the release.
  auto waiter = std::async(std::launch::async, [&] { return calls.claim("k", qm::base::Deadline::after(qm::testing::kEventually)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Released after 20 ms, the key passes to the waiter, which was still within its deadline.
  calls.release("k");
  EXPECT_TRUE(waiter.get());
  // This releases the waiter's claim, leaving nothing running.
  calls.release("k");
  EXPECT_EQ(calls.running(), 0u);
}

TEST(Dispatch, CallerTexts) {
  Caller chat{Caller::Chat{"telegram", "42", "n", {"chat"}}};
  Caller dev = device("d_abc", {});
  Caller desk{Caller::Desk{}};
  // A chat caller's actor is "<channel>:<id>", and a device's is "device:<id>" on the "web"
  // channel.
  EXPECT_EQ(chat.actor(), "telegram:42");
  EXPECT_EQ(chat.channel(), "telegram");
  EXPECT_EQ(dev.actor(), "device:d_abc");
  EXPECT_EQ(dev.channel(), "web");
  EXPECT_EQ(desk.actor(), "desk");
  EXPECT_EQ(desk.scopes(), (std::vector<std::string>{"read", "chat", "approve", "approve-destructive", "admin"}));
  EXPECT_EQ(require_scope(desk, "admin"), std::nullopt);
  EXPECT_EQ(require_scope(dev, "chat"), op_error(ErrorCode::forbidden, "this connection has no chat scope"));
  // Scope matching is exact: neither a capital letter nor a trailing blank counts as "read".
  EXPECT_FALSE(device("x", {"Read", "read "}).has_scope("read"));
}

}  // namespace
}  // namespace qm::hub
