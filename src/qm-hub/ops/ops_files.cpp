#include "qm-hub/ops/ops_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qm-base/expected.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

}  // namespace

OpResult op_file_ticket(Hub& hub, const Caller& caller, const qm::proto::FileTicketArgs& args) {
  // Every put ticket lets its holder store a file: counted per caller as messages are (with room
  // for a page that fetches its pictures), before anything else is looked at.
  const uint64_t now_secs = static_cast<uint64_t>(std::max<int64_t>(0, hub.clock_ms())) / 1000;
  if (auto refused = hub.limiter().hit("file-ticket:" + caller.actor(), file_ticket_limit(hub.settings()),
                                       kFileTicketWindowSecs, now_secs))
    return qm::base::unexpected(
        op_error(ErrorCode::rate_limited, fmt::format("slow down, try again in {} s", refused->retry_after)));
  // The ticket is the whole authority of the request that uses it: 24 random bytes.
  std::string ticket = random_token(24);
  const auto& kind = args.kind;
  FileTicket grant;
  grant.actor = caller.actor();
  if (kind == "put") {
    auto conversation = args.conversation;
    if (!conversation) return qm::base::unexpected(op_error(ErrorCode::bad_request, "conversation is required"));
    if (!hub.store().get_conversation(*conversation))
      return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", *conversation)));
    grant.conversation = std::move(*conversation);
  } else if (kind == "get") {
    auto id = args.id;
    if (!id) return qm::base::unexpected(op_error(ErrorCode::bad_request, "id is required"));
    if (!hub.store().get_file(*id)) return qm::base::unexpected(op_error(ErrorCode::not_found, "no such file"));
    grant.file_id = std::move(*id);
  } else {
    return qm::base::unexpected(op_error(ErrorCode::bad_request, "kind is put or get"));
  }
  grant.expires = hub.monotonic_now() + kFileTicketLife;
  std::string url = "/v1/files/" + ticket;
  hub.file_tickets().grant(std::move(ticket), std::move(grant));
  return Value(Object{{"url", std::move(url)},
                      {"expiresIn", static_cast<uint64_t>(kFileTicketLife.count())},
                      {"maxBytes", attachment_limit(hub.settings())}});
}

void add_file_operations(OperationRegistry& ops) {
  ops.add<qm::proto::FileTicketArgs, Value>("file.ticket", "chat", op_file_ticket);
}

}  // namespace qm::hub
