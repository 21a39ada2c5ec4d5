// The small tables the hub holds, on their own: what each promises beyond a map.
#include <gtest/gtest.h>

#include "qm-hub/core/desk_questions.hpp"
#include "qm-hub/conversations/trusted_modes.hpp"
#include "qm-hub/conversations/turn_taint.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;

TEST(HubTables, TurnTaintLastsUntilTheTurnIsCleared) {
  TurnTaint taint;
  EXPECT_FALSE(taint.is_tainted("c_1"));
  taint.mark("c_1");
  taint.mark("c_1");
  EXPECT_TRUE(taint.is_tainted("c_1"));
  EXPECT_FALSE(taint.is_tainted("c_2"));
  taint.clear("c_1");
  EXPECT_FALSE(taint.is_tainted("c_1"));
}

TEST(HubTables, DeskQuestionsSettleOnceAndQueueRefusals) {
  DeskQuestions q;
  EXPECT_FALSE(q.any());
  q.record(7, "ap_a");
  q.record(8, "ap_b");
  q.record(9, "ap_c");
  EXPECT_TRUE(q.is_mirrored(7));

  // An answered approval hands its question back once.
  EXPECT_EQ(q.take_by_approval("ap_a"), 7u);
  EXPECT_EQ(q.take_by_approval("ap_a"), std::nullopt);
  EXPECT_FALSE(q.is_mirrored(7));

  // Ended approvals turn their questions into refusals; unknown ids change nothing.
  q.refuse_of({"ap_b", "ap_none"});
  EXPECT_FALSE(q.is_mirrored(8));
  EXPECT_TRUE(q.any());
  EXPECT_EQ(q.take_refusals(), std::vector<uint64_t>{8});
  EXPECT_TRUE(q.take_refusals().empty());

  // Questions the desk no longer has are taken out with their approvals.
  q.record(10, "ap_d");
  auto gone = q.take_except({10});
  EXPECT_EQ(gone, (std::vector<std::pair<uint64_t, std::string>>{{9, "ap_c"}}));
  EXPECT_TRUE(q.is_mirrored(10));
  EXPECT_EQ(q.take_except({}).size(), 1u);
  EXPECT_FALSE(q.any());
}

TEST(HubTables, TrustedModesEndOnlyTheDeadlineThatPassed) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  TrustedModes modes([now] { return *now; });
  modes.grant("c_1", 60s);
  modes.grant("c_2", 120s);
  EXPECT_TRUE(modes.is_trusted("c_1"));
  *now += 60s;
  EXPECT_FALSE(modes.is_trusted("c_1"));  // the deadline itself is past
  EXPECT_TRUE(modes.is_trusted("c_2"));
  auto due = modes.due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, "c_1");
  EXPECT_TRUE(modes.holds("c_1", due[0].second));
  // A grant made after the look replaces the deadline that passed.
  modes.grant("c_1", 60s);
  EXPECT_FALSE(modes.holds("c_1", due[0].second));
  modes.end("c_1");
  EXPECT_FALSE(modes.is_trusted("c_1"));
  EXPECT_TRUE(modes.due().empty());
}

}  // namespace
}  // namespace qm::hub
