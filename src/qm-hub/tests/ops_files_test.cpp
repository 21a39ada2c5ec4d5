// file.ticket: what a granted ticket holds and when none is granted.
#include <gtest/gtest.h>

#include "ops_test_support.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
using testing::device_caller;
using testing::keys_of;
using testing::OpsHub;

// Builds the smallest conversation row the store is given here: only id, title and origin are set,
// the rest stay at their defaults.
StoredConversation conversation(const std::string& id) {
  StoredConversation c;
  c.info.id = id;
  c.info.title = "t";
  c.info.origin = "web";
  return c;
}

// Seeds conversation c_1 and file f_1 attached to it, so a put ticket has a conversation to name
// and a get ticket has a file to name. EXPECT_TRUE in the constructor reports a failed insert but
// does not stop the test.
struct FilesHub : OpsHub {
  explicit FilesHub(qm::config::HubSettings settings = {}) : OpsHub(std::move(settings)) {
    EXPECT_TRUE(hub->store().insert_conversation(conversation("c_1")));
    EXPECT_TRUE(hub->store().insert_file({"f_1", "a.png", "image/png", 3}, "c_1", "/nowhere/f_1", 1));
  }
};

// Paired device with read and chat scopes; chat is the scope file.ticket checks, as the dev_2
// refusal below shows.
const Caller kPhone = device_caller("dev_1", {"read", "chat"});

// The ticket text of a granted URL.
std::string ticket_of(const Value& result) {
  // Takes the ticket as the text after the fixed "/v1/files/" prefix. If the prefix check fails,
  // substr still cuts the same number of characters, so the returned text means nothing for that
  // case.
  const std::string url = result.find("url")->as_string();
  EXPECT_TRUE(url.starts_with("/v1/files/")) << url;
  return url.substr(std::string("/v1/files/").size());
}

TEST(FileTicketOp, GrantsAOneMinuteTicketForItsCaller) {
  qm::config::HubSettings settings;
  // max_attachment_mib is given in mebibytes and reported in bytes: 3 × 1048576 = 3145728 is the
  // maxBytes expected below.
  settings.limits.max_attachment_mib = 3;
  FilesHub h(settings);
  Value put = h.ok(kPhone, "file.ticket", Value(Object{{"kind", "put"}, {"conversation", "c_1"}}));
  // keys_of keeps order, so this checks the key order of the result as well as the key names.
  EXPECT_EQ(keys_of(put), (std::vector<std::string>{"url", "expiresIn", "maxBytes"}));
  EXPECT_EQ(*put.find("expiresIn"), Value(uint64_t{60}));
  EXPECT_EQ(*put.find("maxBytes"), Value(uint64_t{3 * 1048576}));
  const std::string put_ticket = ticket_of(put);
  // 24 random bytes in base64url without padding.
  EXPECT_EQ(put_ticket.size(), 32u);
  // find_first_not_of returns npos only when every character is in the URL-safe alphabet.
  // Twenty-four bytes are eight 3-byte groups of four characters each, so there are 32 characters
  // and no '=' padding.
  EXPECT_EQ(put_ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const std::string get_ticket = ticket_of(h.ok(kPhone, "file.ticket", Value(Object{{"kind", "get"}, {"id", "f_1"}})));
  EXPECT_NE(get_ticket, put_ticket);
  // Both tickets stay held until taken, so granting the get ticket did not replace the put ticket.
  EXPECT_EQ(h.hub->file_tickets().size(), 2u);

  // The boolean passed to take matches the kind the ticket was granted for: true for this get
  // ticket, false for the put tickets below.
  auto got = h.hub->file_tickets().take(get_ticket, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->actor, "device:dev_1");
  EXPECT_EQ(got->file_id, "f_1");
  // A get ticket names the file and no conversation; the put ticket below names the conversation
  // instead.
  EXPECT_EQ(got->conversation, std::nullopt);
  // The expiry is taken from the monotonic clock, not the wall clock. That clock has not moved
  // since the grant, so it is exactly 60 s ahead.
  EXPECT_EQ(got->expires, h.hub->monotonic_now() + 60s);

  // Still good a moment before the minute is over, gone at the minute.
  *h.f.mono_ns += std::chrono::nanoseconds(60s - 1ns).count();
  // At 60 s minus 1 ns after its grant, the put ticket can still be taken, and it comes back with
  // c_1.
  auto put_grant = h.hub->file_tickets().take(put_ticket, false);
  ASSERT_TRUE(put_grant);
  EXPECT_EQ(put_grant->conversation, "c_1");
  const std::string late = ticket_of(h.ok(kPhone, "file.ticket", Value(Object{{"kind", "put"}, {"conversation", "c_1"}})));
  *h.f.mono_ns += std::chrono::nanoseconds(60s).count();
  // late was granted at 60 s − 1 ns, so it expires at 120 s − 1 ns. Adding 60 s brings the clock
  // to exactly that value, and take fails: a ticket is refused at its expiry instant.
  EXPECT_FALSE(h.hub->file_tickets().take(late, false));
}

TEST(FileTicketOp, RefusalsGrantNothing) {
  // Each case is malformed or names something missing. kind is checked first and is
  // case-sensitive. Then put needs a string conversation and get needs a string id. An id given to
  // put, or a conversation given to get, does not stand in for the missing one.
  FilesHub h;
  struct Case {
    Value args;
    std::string refusal;
  } cases[] = {
      {Value(Object{}), "bad_request: kind is put or get"},
      {Value(Object{{"kind", "PUT"}}), "bad_request: kind is put or get"},
      {Value(Object{{"kind", uint64_t{1}}}), "bad_request: kind is put or get"},
      {Value(), "bad_request: kind is put or get"},
      {Value(Object{{"kind", "put"}}), "bad_request: conversation is required"},
      {Value(Object{{"kind", "put"}, {"conversation", uint64_t{5}}}), "bad_request: conversation is required"},
      {Value(Object{{"kind", "put"}, {"conversation", "c_x"}}), "not_found: no conversation c_x"},
      {Value(Object{{"kind", "put"}, {"id", "f_1"}}), "bad_request: conversation is required"},
      {Value(Object{{"kind", "get"}}), "bad_request: id is required"},
      {Value(Object{{"kind", "get"}, {"conversation", "c_1"}}), "bad_request: id is required"},
      {Value(Object{{"kind", "get"}, {"id", "f_nope"}}), "not_found: no such file"},
  };
  // The JSON of the arguments is streamed in so that a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(h.refused(kPhone, "file.ticket", c.args), c.refusal) << qm::proto::to_json(c.args);

  // Holding read and approve does not make up for the missing chat scope: the request is refused
  // as forbidden even with arguments that would otherwise be granted.
  const Caller reader = device_caller("dev_2", {"read", "approve"});
  EXPECT_EQ(h.refused(reader, "file.ticket", Value(Object{{"kind", "get"}, {"id", "f_1"}})),
            "forbidden: this connection has no chat scope");
  // No refusal left a ticket behind, including the not_found cases that had passed argument
  // checks.
  EXPECT_EQ(h.hub->file_tickets().size(), 0u);
}

// Tickets are counted per caller like messages (three times the message rate), so one device
// cannot store files as fast as it can ask; others are not held back by it.
TEST(FileTicketOp, EachCallerIsRateLimited) {
  qm::config::HubSettings settings;
  // With 4 messages a minute, tickets are allowed at three times that rate, 12 a minute.
  settings.limits.messages_per_minute = 4;
  FilesHub h(settings);
  const Value put(Object{{"kind", "put"}, {"conversation", "c_1"}});
  for (int i = 0; i < 12; ++i) h.ok(kPhone, "file.ticket", put);
  // The thirteenth request is refused, and so is a get right after it: put and get draw on one
  // count per caller.
  EXPECT_EQ(h.refused(kPhone, "file.ticket", put), "rate_limited: slow down, try again in 60 s");
  EXPECT_EQ(h.refused(kPhone, "file.ticket", Value(Object{{"kind", "get"}, {"id", "f_1"}})),
            "rate_limited: slow down, try again in 60 s");
  // Refused requests stored nothing, so the count stays at the 12 granted.
  EXPECT_EQ(h.hub->file_tickets().size(), 12u);
  // dev_2 has its own count, so it is granted while dev_1 is held back.
  h.ok(device_caller("dev_2", {"chat"}), "file.ticket", put);
  *h.f.now += 60000;
  // The count follows the wall clock f.now in milliseconds; 60000 ms later dev_1 is granted again.
  h.ok(kPhone, "file.ticket", put);
}

}  // namespace
}  // namespace qm::hub
