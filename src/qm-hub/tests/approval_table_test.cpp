/*
 * Exercises ApprovalTable against a real store in a temporary directory. Opening an approval
 * writes a pending row and returns its info together with a receiver on which the asker later gets
 * an outcome. Answering checks the action hash, the answerer's scopes against the tier, and the
 * expiry time before settling the row once. Each test compares three views: the returned info, the
 * state and answerer read straight from the database, and what the asker's receiver holds. Expiry
 * by clock, by conversation and in bulk, listing order, pending counts, pruning of settled rows
 * and the text forms of outcomes and answerers are covered too.
 */
#include "qm-hub/core/approval_table.hpp"

#include <gtest/gtest.h>

#include "db_access.hpp"
#include "qm-hub/util/encoding.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::proto::ApprovalSource;
using qm::proto::ApprovalState;
using qm::proto::Object;
using qm::proto::Value;
using qm::testing::TempDir;

// A fixed clock, passed explicitly to every call, so created and expiry times can be compared
// exactly.
constexpr int64_t kNow = 1700000000000;
// The lifetime handed to the table; the tests expect expires to equal created plus this value.
constexpr int64_t kLifetime = 300000;

// Members are built in declaration order, so the temporary directory exists before the store opens
// its file and the store exists before the table is given it; reordering them breaks that chain.
struct Table {
  TempDir t;
  std::shared_ptr<Store> store = *Store::open(t / "hub.db");
  ApprovalTable table{store, kLifetime};

  // Builds one fixed request so that only tier, conversation and time vary; two calls with the
  // same arguments therefore share a hash but get different ids.
  OpenedApproval open(Tier tier, std::optional<std::string> conversation = "c_1", int64_t now = kNow) {
    ApprovalRequest r;
    r.summary = "run rm -rf build";
    r.requester = "claude";
    r.conversation = std::move(conversation);
    r.evidence = "the command line";
    r.action = Value(Object{{"tool", "Bash"}, {"input", Object{{"command", "rm -rf build"}}}});
    r.tier = tier;
    r.source = ApprovalSource::claude;
    return table.open(r, now);
  }
  // Yields "state/answered_by", with '-' when answered_by is NULL, so a test sees what was
  // persisted rather than what the table returned.
  std::string stored_state(const std::string& id) {
    return testing::raw_text(t / "hub.db", "SELECT state || '/' || COALESCE(answered_by, '-') FROM approvals WHERE id = '" + id + "'");
  }
};

// A device answerer whose actor name is "device:dev_1"; signed_answer marks the answer as signed,
// which tier 3 allows require.
Answerer device(std::vector<std::string> scopes, bool signed_answer = false) {
  return {Answerer::Device{"dev_1", std::move(scopes), signed_answer}};
}
// A chat answerer; its actor name is the channel and sender joined by a colon.
Answerer chat(std::vector<std::string> scopes) { return {Answerer::Chat{"telegram", "42", std::move(scopes)}}; }
Answerer desk() { return {Answerer::Desk{}}; }

// An id is "a_" plus eight more characters, ten in all.
TEST(ApprovalTable, OpenStoresAPendingRowAndHashesTheAction) {
  Table t;
  auto a = t.open(2);
  EXPECT_EQ(a.info.id.size(), 10u);
  EXPECT_EQ(a.info.id.rfind("a_", 0), 0u);
  EXPECT_EQ(a.info.state, ApprovalState::pending);
  EXPECT_EQ(a.info.created, kNow);
  EXPECT_EQ(a.info.expires, kNow + kLifetime);
  EXPECT_EQ(t.stored_state(a.info.id), "pending/-");
  // The hash covers conversation, source, tier and action, in that order, as compact JSON.
  EXPECT_EQ(a.info.hash, sha256_hex("{\"conversation\":\"c_1\",\"source\":\"claude\",\"tier\":2,\"action\":{\"tool\":"
                                    "\"Bash\",\"input\":{\"command\":\"rm -rf build\"}}}"));
  // A missing conversation is encoded as JSON null, and a non-ASCII action string is hashed as its
  // raw UTF-8 bytes, not as an escape.
  EXPECT_EQ(approval_hash(std::nullopt, ApprovalSource::mode, 1, Value("\u00e9")),
            sha256_hex("{\"conversation\":null,\"source\":\"mode\",\"tier\":1,\"action\":\"\u00e9\"}"));
  // Ids differ on every open, but the hash depends only on the hashed fields, so asking the same
  // thing twice hashes alike, while changing tier or conversation does not.
  auto again = t.open(2);
  EXPECT_NE(again.info.id, a.info.id);
  EXPECT_EQ(again.info.hash, a.info.hash);
  EXPECT_NE(t.open(3).info.hash, a.info.hash);
  EXPECT_NE(t.open(2, "c_2").info.hash, a.info.hash);
}

// Over the limit, text is cut to one less than the limit plus an ellipsis: a 301-character summary
// becomes 299 's' and "…", 300 characters in all; text exactly at 300 or 4000 is kept as is.
TEST(ApprovalTable, SummaryAndEvidenceAreCut) {
  Table t;
  ApprovalRequest r;
  r.summary = std::string(301, 's');
  r.evidence = std::string(4001, 'e');
  r.requester = "claude";
  auto a = t.table.open(r, kNow);
  EXPECT_EQ(a.info.summary, std::string(299, 's') + "\u2026");
  EXPECT_EQ(a.info.evidence, std::string(3999, 'e') + "\u2026");
  r.summary = std::string(300, 's');
  r.evidence = std::string(4000, 'e');
  auto b = t.table.open(r, kNow);
  EXPECT_EQ(b.info.summary, r.summary);
  EXPECT_EQ(b.info.evidence, r.evidence);
}

TEST(ApprovalTable, AnswerMatrix) {
  using K = AnswerRefusalKind;
  struct Case {
    const char* name;
    Tier tier;
    bool allow;
    Answerer who;
    std::optional<K> refusal;  // nothing: accepted
  };
  // Taken together: tiers 1 and 2 allow with "approve", and a device may also allow tier 2 with
  // "approve-destructive" while a chat answerer may not; tier 3 allow needs "approve-destructive"
  // plus a signature; "chat" is enough to deny at any tier, "read" or no scope is not; the desk
  // may do all of it; tier 4 is refused for everyone, even as a deny.
  const std::vector<Case> cases = {
      {"device approve allows tier 1", 1, true, device({"approve"}), {}},
      {"device approve allows tier 2", 2, true, device({"approve"}), {}},
      {"device destructive allows tier 2", 2, true, device({"approve-destructive"}), {}},
      {"device chat may not allow", 2, true, device({"chat", "read"}), K::sender_may_not},
      {"device approve, signed, tier 3", 3, true, device({"approve"}, true), K::sender_may_not},
      {"device destructive unsigned, tier 3", 3, true, device({"approve-destructive"}), K::needs_signature},
      {"device destructive signed, tier 3", 3, true, device({"approve-destructive"}, true), {}},
      {"device chat denies tier 3", 3, false, device({"chat"}), {}},
      {"device read may not deny", 1, false, device({"read"}), K::sender_may_not},
      {"chat approve allows tier 2", 2, true, chat({"approve"}), {}},
      {"chat approve tier 3 needs a signature", 3, true, chat({"approve", "approve-destructive"}), K::needs_signature},
      {"chat destructive alone may not allow", 2, true, chat({"approve-destructive"}), K::sender_may_not},
      {"chat with chat denies tier 1", 1, false, chat({"chat"}), {}},
      {"chat with chat denies tier 3", 3, false, chat({"chat"}), {}},
      {"chat with chat may not allow", 1, true, chat({"chat"}), K::sender_may_not},
      {"chat with no scope may not deny", 2, false, chat({}), K::sender_may_not},
      {"scopes compare exactly", 2, true, device({"Approve", "approve "}), K::sender_may_not},
      {"desk allows tier 3", 3, true, desk(), {}},
      {"desk denies tier 2", 2, false, desk(), {}},
      {"tier 4 refused for the desk", 4, true, desk(), K::blocklisted},
      {"tier 4 refused even as a deny", 4, false, desk(), K::blocklisted},
  };
  // A fresh table per case, so no earlier answer can leave this approval already settled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    auto a = t.open(c.tier);
    // Answered one tick after opening, well inside the lifetime, so expiry never decides a case.
    auto r = t.table.answer(a.info.id, a.info.hash, c.allow, c.who, kNow + 1);
    // A refusal must leave the row pending and send nothing to the asker.
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<AnswerRefusal>(r));
      EXPECT_EQ(std::get<AnswerRefusal>(r).kind, *c.refusal);
      EXPECT_EQ(t.table.get(a.info.id)->state, ApprovalState::pending);
      EXPECT_EQ(a.answer.try_receive(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(r));
    const auto& info = std::get<qm::proto::ApprovalInfo>(r);
    std::string by = answerer_actor(c.who);
    EXPECT_EQ(info.state, c.allow ? ApprovalState::allowed : ApprovalState::denied);
    EXPECT_EQ(info.answered_by, by);
    EXPECT_EQ(t.stored_state(a.info.id), std::string(c.allow ? "allowed/" : "denied/") + by);
    // A deny outcome always carries the reason "the owner said no" in these cases.
    ApprovalOutcome want = c.allow ? ApprovalOutcome{ApprovalOutcome::Allowed{by}}
                                   : ApprovalOutcome{ApprovalOutcome::Denied{by, "the owner said no"}};
    EXPECT_EQ(a.answer.try_receive(), want);
  }
}

// An unknown id is refused before any hash or scope check.
TEST(ApprovalTable, RefusalsAndLateAnswers) {
  Table t;
  EXPECT_EQ(std::get<AnswerRefusal>(t.table.answer("a_nothing", "", true, desk(), kNow)).text(), "no such approval");

  auto a = t.open(2);
  std::string other = a.info.hash;
  // Flipping one hex digit keeps the length, so the whole hash must match, not just its size; the
  // 63-character prefix and the empty string must fail the same way.
  other[10] = other[10] == '0' ? '1' : '0';
  for (const std::string& wrong : {other, a.info.hash.substr(0, 63), std::string()}) {
    auto r = t.table.answer(a.info.id, wrong, true, desk(), kNow);
    EXPECT_EQ(std::get<AnswerRefusal>(r).text(), "the answer is for a different action than the one asked about");
  }
  ASSERT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(t.table.answer(a.info.id, a.info.hash, true, desk(), kNow)));
  auto twice = t.table.answer(a.info.id, a.info.hash, false, desk(), kNow);
  // The refusal names the state the approval is already in.
  EXPECT_EQ(std::get<AnswerRefusal>(twice).text(), "already Allowed: an approval is answered once");

  auto d = t.open(2);
  (void)t.table.answer(d.info.id, d.info.hash, false, desk(), kNow);
  EXPECT_EQ(std::get<AnswerRefusal>(t.table.answer(d.info.id, d.info.hash, true, desk(), kNow)).text(),
            "already Denied: an approval is answered once");

  // Past its expiry but before the clock noticed: the asker hears Expired, the answerer is refused.
  auto late = t.open(2);
  // Answering at exactly the expiry time is too late: this answer itself moves the row to expired
  // and reports expired_here, and the asker receives Expired.
  auto r = t.table.answer(late.info.id, late.info.hash, true, desk(), late.info.expires);
  EXPECT_EQ(std::get<AnswerRefusal>(r).text(), "already Expired: an approval is answered once");
  EXPECT_TRUE(std::get<AnswerRefusal>(r).expired_here);
  EXPECT_EQ(late.answer.try_receive(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  EXPECT_EQ(t.table.get(late.info.id)->state, ApprovalState::expired);
  EXPECT_EQ(t.stored_state(late.info.id), "expired/-");
  // Only the answer that did the expiring says so; the clock finds nothing left.
  auto again = t.table.answer(late.info.id, late.info.hash, true, desk(), late.info.expires);
  EXPECT_FALSE(std::get<AnswerRefusal>(again).expired_here);
  // expire_due finds nothing, since the row already left the pending state.
  EXPECT_TRUE(t.table.expire_due(late.info.expires + 1).empty());
  // One millisecond earlier the same answer would have counted.
  auto in_time = t.open(2);
  EXPECT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(
      t.table.answer(in_time.info.id, in_time.info.hash, true, desk(), in_time.info.expires - 1)));
}

// The three approvals are opened 10 apart, so each one reaches its expiry at a different moment.
TEST(ApprovalTable, ListingExpiryAndPruning) {
  Table t;
  auto first = t.open(2, "c_1", kNow);
  auto second = t.open(2, "c_2", kNow + 10);
  auto third = t.open(1, "c_1", kNow + 20);
  auto ids = [](const std::vector<qm::proto::ApprovalInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  };
  // list holds pending approvals only, in the order they were opened.
  EXPECT_EQ(ids(t.table.list()), (std::vector<std::string>{first.info.id, second.info.id, third.info.id}));
  EXPECT_EQ(t.table.pending_count(), 3u);
  EXPECT_TRUE(t.table.has_pending("c_2"));
  (void)t.table.answer(second.info.id, second.info.hash, true, desk(), kNow + 30);
  // A second answer is refused and counts for nothing.
  (void)t.table.answer(second.info.id, second.info.hash, false, desk(), kNow + 31);
  EXPECT_EQ(ids(t.table.list()), (std::vector<std::string>{first.info.id, third.info.id}));
  EXPECT_EQ(t.table.pending_count(), 2u);
  EXPECT_FALSE(t.table.has_pending("c_2"));

  // The clock expiry uses the same boundary as answer: one tick before expiry nothing goes, and at
  // the expiry time only the first, opened earliest, does.
  EXPECT_EQ(t.table.expire_due(kNow + kLifetime - 1).size(), 0u);
  EXPECT_EQ(ids(t.table.expire_due(kNow + kLifetime)), (std::vector<std::string>{first.info.id}));
  EXPECT_EQ(first.answer.try_receive(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  EXPECT_EQ(ids(t.table.list()), (std::vector<std::string>{third.info.id}));
  EXPECT_EQ(t.table.pending_count(), 1u);

  // c_2's only approval was already allowed, so nothing in it is left to expire.
  EXPECT_EQ(ids(t.table.expire_conversation("c_2")), std::vector<std::string>{});
  EXPECT_EQ(ids(t.table.expire_conversation("c_1")), (std::vector<std::string>{third.info.id}));
  EXPECT_EQ(third.answer.try_receive(), ApprovalOutcome{ApprovalOutcome::Expired{}});
  EXPECT_EQ(t.table.pending_count(), 0u);

  // Settled approvals stay readable for an hour past their expiry, then go.
  EXPECT_EQ(t.table.get(second.info.id)->state, ApprovalState::allowed);
  (void)t.table.expire_due(second.info.expires + 3600000 - 1);
  EXPECT_TRUE(t.table.get(second.info.id).has_value());
  (void)t.table.expire_due(second.info.expires + 3600000);
  EXPECT_FALSE(t.table.get(second.info.id).has_value());
  // The first approval expired earlier than the second, so its prune time has passed too.
  EXPECT_FALSE(t.table.get(first.info.id).has_value());

  auto x = t.open(2);
  auto y = t.open(3, std::nullopt);
  EXPECT_EQ(t.table.pending_count(), 2u);
  // expire_all also catches an approval with no conversation, and the row remains stored as
  // expired with no answerer.
  EXPECT_EQ(t.table.expire_all().size(), 2u);
  EXPECT_TRUE(t.table.list().empty());
  EXPECT_EQ(t.table.pending_count(), 0u);
  EXPECT_EQ(t.stored_state(y.info.id), "expired/-");
}

// Dropping the asker's receiver before the answer does not make answering fail; the answer is
// still stored.
TEST(ApprovalTable, AnAskerThatGaveUpDoesNotStopTheAnswer) {
  Table t;
  auto a = t.open(2);
  std::string id = a.info.id, hash = a.info.hash;
  { auto dropped = std::move(a.answer); }
  auto r = t.table.answer(id, hash, true, desk(), kNow);
  ASSERT_TRUE(std::holds_alternative<qm::proto::ApprovalInfo>(r));
  EXPECT_EQ(t.stored_state(id), "allowed/desk");
}

TEST(ApprovalTable, OutcomeTexts) {
  EXPECT_EQ(outcome_text({ApprovalOutcome::Expired{}}), "Expired");
  EXPECT_EQ(outcome_text({ApprovalOutcome::Allowed{"desk"}}), "Allowed { by: \"desk\" }");
  // Quotes and backslashes inside a name are escaped with a backslash.
  EXPECT_EQ(outcome_text({ApprovalOutcome::Denied{"telegram:4\"2\\", "the owner said no"}}),
            "Denied { by: \"telegram:4\\\"2\\\\\", reason: \"the owner said no\" }");
  EXPECT_EQ(outcome_text({ApprovalOutcome::Allowed{"a\nb\x01"}}), "Allowed { by: \"a\\nb\\u{1}\" }");
  // The same string-literal form as every other message: NUL as \0, ill-formed bytes as U+FFFD.
  EXPECT_EQ(outcome_text({ApprovalOutcome::Allowed{std::string("a\0b\xff", 4)}}), "Allowed { by: \"a\\0b\uFFFD\" }");
  EXPECT_EQ(answerer_actor(device({})), "device:dev_1");
  EXPECT_EQ(answerer_actor(chat({})), "telegram:42");
  EXPECT_EQ(answerer_actor(desk()), "desk");
}

}  // namespace
}  // namespace qm::hub
