/*
 * Answers the requests that reach the hub's admin socket and a worker's own socket, each as a
 * Response made by `ok` or `error`. `handle_admin_request` visits the request's variant and sends
 * each type to a helper. The types listed in `kRefusedToWorkers` first go through
 * `refuse_admin_from_worker`, which checks the peer's pid and audits any refusal.
 * `handle_worker_request` answers only the approval prompt of the worker's own conversation.
 * Pairing issues codes from the hub's code store, limited by `hub.limiter()`, and builds offers
 * whose URLs come from `pairing_base_urls`.
 */
#include "qm-hub/ops/admin_requests.hpp"

#include <unistd.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "qm-agents/admin_peer_check.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/ops/approval_requests.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/ops_devices.hpp"
#include "qm-hub/ops/ops_reads.hpp"
#include "qm-hub/ops/ops_status.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

namespace {

namespace admin = qm::proto::admin;
using qm::proto::Object;
using qm::proto::Response;
using qm::proto::Value;

// At most 10 "admin-pair" hits per 60-second window. The limiter is given whole seconds from
// `now_secs_of`, so these counts are in seconds.
constexpr uint32_t kPairLimit = 10;
constexpr uint64_t kPairWindow = 60;
// The window in seconds over which `devices` asks the pairing limiter for a lockout on
// "pair:device".
constexpr uint64_t kPairLockoutWindow = 3600;
// Compared with `>`: a request that comes while 15 questions are waiting is still asked, and one
// that comes with 16 waiting is refused.
constexpr std::size_t kMostWaitingApprovals = 15;
// An audit request without a limit gets 50 entries; larger limits are cut to 500, so 9000 becomes
// 500.
constexpr uint32_t kAuditDefault = 50;
constexpr uint32_t kAuditMost = 500;

// A success carries data and no text; a failure carries text and an empty value.
Response ok(Value data = {}) { return Response{true, std::nullopt, std::move(data)}; }
Response error(std::string text) { return Response{false, std::move(text), {}}; }

// Turns an operation's outcome into a reply: its error message on failure, otherwise its value
// converted by `detail::result_value`.
template <class T>
Response from_op(OpOutcome<T> r) {
  if (!r) return error(std::move(r.error().message));
  return ok(detail::result_value(std::move(*r)));
}

// Whole seconds from the hub's millisecond clock, truncated: 90,999 ms gives 90 s.
uint64_t now_secs_of(Hub& hub) { return static_cast<uint64_t>(hub.clock_ms()) / 1000; }

// The words of `known` that the request's list names, in the order of `known` (unknown words are
// dropped); all of them when the request has no list.
std::vector<std::string> pick_scopes(std::span<const std::string_view> known,
                                     const std::optional<std::vector<std::string>>& asked) {
  if (!asked) return {known.begin(), known.end()};
  return scopes_listed_in(known, *asked);
}

// The offer is written to text by `write_pair_offer` and then base64url-encoded, so it fits in a
// URL fragment or an app payload.
std::string encode_offer(const qm::proto::PairOffer& offer) {
  std::string text;
  qm::proto::write_pair_offer(offer, text);
  return base64url_encode(text);
}

// Guessing stays limited, but whoever guessed must not keep the owner from pairing for an hour: a
// fresh code comes only from the owner, through this socket, and starts the count again.
void forget_guesses(Hub& hub) { hub.pair_limiter().clear(); }

// The limiter is hit before the kind is checked, so a request of an unknown kind also counts
// toward the 10 per minute.
Response pair_new(Hub& hub, const admin::PairNew& request) {
  if (hub.is_cut()) return error("remote access is cut; lift it first (quellmark --hub uncut)");
  if (auto over = hub.limiter().hit("admin-pair", kPairLimit, kPairWindow, now_secs_of(hub))) {
    return error(fmt::format("slow down: try again in {} s", over->retry_after));
  }
  const int64_t now = hub.clock_ms();
  // A device request issues two codes with the same scopes and time: one goes into the browser
  // link, the other into the "qmpair:" app payload. Both are issued before the guess count is
  // cleared.
  if (request.kind == "device") {
    auto scopes = pick_scopes(kAllScopes, request.scope);
    IssuedCode device = hub.pairing_codes().issue(PairingCodeKind::device(), scopes, now);
    IssuedCode app = hub.pairing_codes().issue(PairingCodeKind::app(), scopes, now);
    forget_guesses(hub);
    // Milliseconds to seconds, truncated: an expiry of 90,500 ms is sent as 90.
    const uint64_t expires = static_cast<uint64_t>(device.expires) / 1000;

    qm::proto::PairOffer offer;
    offer.box_id = hub.box_id();
    offer.box_key = base64url_encode(hub.box_public_key());
    offer.code = device.code;
    offer.exp = expires;
    offer.urls = pairing_base_urls(hub);
    // Copied from `offer`, so the box id, key and URLs match; only the code and the expiry are the
    // app code's.
    qm::proto::PairOffer app_offer = offer;
    app_offer.code = app.code;
    app_offer.exp = static_cast<uint64_t>(app.expires) / 1000;

    (void)hub.audit("pair.offer", "desk", "desk", std::nullopt, Value(Object{{"kind", "device"}, {"expires", expires}}));
    // With no URL known the link starts at "/#pair=", with no host.
    std::string base = offer.urls.empty() ? std::string() : offer.urls.front();
    return ok(Value(Object{{"kind", "device"},
                           {"code", device.code},
                           {"expires", expires},
                           {"offer", qm::proto::pair_offer_to_value(offer)},
                           {"link", fmt::format("{}/#pair={}", base, encode_offer(offer))},
                           {"appCode", app.code},
                           {"appPayload", "qmpair:" + encode_offer(app_offer)}}));
  }
  // A chat code needs a channel that `parse_chat_channel` accepts, and its scopes are picked from
  // `kChatScopes`, not from all scopes.
  if (request.kind == "chat") {
    auto channel = parse_chat_channel(request.channel);
    if (!channel) return error("name the channel: telegram or slack");
    IssuedCode code = hub.pairing_codes().issue(PairingCodeKind::chat(*channel), pick_scopes(kChatScopes, request.scope), now);
    forget_guesses(hub);
    const uint64_t expires = static_cast<uint64_t>(code.expires) / 1000;
    (void)hub.audit("pair.offer", "desk", "desk", std::nullopt,
                    Value(Object{{"kind", "chat"}, {"channel", *channel}, {"expires", expires}}));
    return ok(Value(Object{{"kind", "chat"},
                           {"channel", *channel},
                           {"code", code.code},
                           {"expires", expires},
                           {"send", "/pair " + code.code}}));
  }
  return error(fmt::format("unknown kind {}: device or chat", request.kind));
}

// The status JSON with two keys added: "channels", mapping each link name to its text, and this
// process's pid. `insert_or_assign` replaces any keys of the same name.
Response status(Conversations& conversations) {
  Hub& hub = conversations.hub();
  Value data = qm::proto::to_json_value(op_status(conversations));
  Object channels;
  for (auto& [name, text] : hub.links().all()) channels.insert_or_assign(name, text);
  data.as_object().insert_or_assign("channels", Value(std::move(channels)));
  data.as_object().insert_or_assign("pid", static_cast<uint32_t>(::getpid()));
  return ok(std::move(data));
}

// "openCodes" counts the codes still open at the current time. "lockoutSecs" is what `peek` gives
// for "pair:device" with the hub's pair limit over the hour window, or null when it gives nothing.
Response devices(Hub& hub) {
  Value data = qm::proto::to_json_value(op_device_list(hub));
  data.as_object().insert_or_assign("openCodes", static_cast<uint64_t>(hub.pairing_codes().open_count(hub.clock_ms())));
  auto lockout = hub.pair_limiter().peek("pair:device", hub.pair_limit(), kPairLockoutWindow, now_secs_of(hub));
  data.as_object().insert_or_assign("lockoutSecs", lockout ? Value(*lockout) : Value());
  return ok(std::move(data));
}

// The id is looked up among the approvals waiting now, and the found entry's own hash is passed
// on, so an answer applies only to a question that is still listed.
Response answer(Conversations& conversations, const admin::Answer& request) {
  auto listed = conversations.hub().approvals().list();
  auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& a) { return a.id == request.id; });
  if (found == listed.end()) return error("that question is no longer waiting");
  return from_op(answer_approval_as_desk(conversations, found->id, found->hash, request.allow));
}

// When too many questions wait, the tool call is refused and the reply is still a success whose
// "allow" is false, so the caller reads a plain no, not an error.
Response approval_request(Conversations& conversations, const admin::ApprovalRequest& request) {
  if (conversations.hub().approvals().pending_count() > kMostWaitingApprovals) {
    refuse_tool_call(conversations, request.conversation, request.tool, request.input);
    return ok(Value(Object{{"allow", false}, {"message", "too many questions are already waiting"}}));
  }
  ApprovalOutcome outcome =
      handle_approval_request(conversations, request.conversation, request.tool, request.input);
  bool allow = false;
  std::string message;
  // An allowed outcome gives an empty message; a denied one gives its reason; any other
  // alternative is reported as the timeout text.
  if (std::holds_alternative<ApprovalOutcome::Allowed>(outcome.what)) {
    allow = true;
  } else if (auto* denied = std::get_if<ApprovalOutcome::Denied>(&outcome.what)) {
    message = denied->reason;
  } else {
    message = "nobody answered in time, so the answer is no";
  }
  return ok(Value(Object{{"allow", allow}, {"message", message}}));
}

// The requests refused to a worker's process, by type, with the word its audit entry names: those
// that add or remove a way in, answer for the owner or end the hub. The rest may come from anyone
// who reaches the socket.
template <class R>
constexpr std::optional<std::string_view> kRefusedToWorkers = std::nullopt;
// Each specialization names a request refused to workers; the string is what the refusal's audit
// entry records.
template <>
constexpr std::optional<std::string_view> kRefusedToWorkers<admin::PairNew> = "pair-new";
template <>
constexpr std::optional<std::string_view> kRefusedToWorkers<admin::Revoke> = "revoke";
template <>
constexpr std::optional<std::string_view> kRefusedToWorkers<admin::Answer> = "answer";
template <>
constexpr std::optional<std::string_view> kRefusedToWorkers<admin::Uncut> = "uncut";
template <>
constexpr std::optional<std::string_view> kRefusedToWorkers<admin::Shutdown> = "shutdown";

Response audit(Hub& hub, const admin::Audit& request) {
  uint32_t limit = std::min(request.limit.value_or(kAuditDefault), kAuditMost);
  return ok(qm::proto::list_to_value(op_audit_tail(hub, limit, std::nullopt)));
}

}  // namespace

// Returns the given string unchanged when it is exactly one of the two names; an absent value or
// any other text, including other cases of those names, gives none.
std::optional<std::string> parse_chat_channel(const std::optional<std::string>& channel) {
  if (channel && (*channel == "telegram" || *channel == "slack")) return channel;
  return std::nullopt;
}

std::vector<std::string> pairing_base_urls(Hub& hub) {
  auto links = hub.links().all();
  std::vector<std::string> urls;
  if (auto it = links.find("tailnet_url"); it != links.end()) urls.push_back(it->second);
  if (auto it = links.find("relay_page"); it != links.end()) urls.push_back(it->second);
  if (auto it = links.find("listen"); it != links.end()) urls.push_back("http://" + it->second);
  return urls;
}

// `check_admin_peer` gives a refusal text or nothing. A refusal is audited with the actor "pid:N",
// where N is 0 when the peer's pid is unknown, and is returned as the error text.
std::optional<Response> refuse_admin_from_worker(Hub& hub, std::optional<uint32_t> peer_pid, std::string_view name) {
  auto refusal = qm::agents::check_admin_peer(peer_pid);
  if (!refusal) return std::nullopt;
  (void)hub.audit("admin.refused", fmt::format("pid:{}", peer_pid.value_or(0)), "admin", std::nullopt,
                  Value(Object{{"request", name}, {"why", *refusal}}));
  return error(std::move(*refusal));
}

// The requests' tags, in the order of AdminRequest's alternatives.
constexpr std::string_view kRequestNames[] = {"ping",   "status",           "pair-new",   "devices", "revoke",
                                              "approvals", "answer",       "cut",        "uncut",
                                              "approval-request", "pane-event", "audit",   "shutdown"};
// Keeps the tag table the same length as the request variant, so `kRequestNames[request.index()]`
// cannot run past its end.
static_assert(std::size(kRequestNames) == std::variant_size_v<qm::proto::AdminRequest::variant_type>);

// Only an approval request for this socket's own conversation is answered. Every other request,
// including an approval request for another conversation, is audited as "worker" with the
// conversation and refused with the fixed text.
Response handle_worker_request(Conversations& conversations, const std::string& conversation,
                               const qm::proto::AdminRequest& request, std::optional<uint32_t> peer) {
  const auto* asked = std::get_if<admin::ApprovalRequest>(&request);
  if (asked && asked->conversation == conversation) return approval_request(conversations, *asked);
  (void)conversations.hub().audit("admin.refused", fmt::format("pid:{}", peer.value_or(0)), "worker", conversation,
                  Value(Object{{"request", std::string(kRequestNames[request.index()])},
                               {"why", std::string(kWorkerSocketRefusal)}}));
  return error(std::string(kWorkerSocketRefusal));
}

// Each variant type is handled in its own `if constexpr` branch. The peer check is compiled in
// only for the types that `kRefusedToWorkers` names. The request is cast to its variant type so
// that `std::visit` can see the alternatives.
Response handle_admin_request(Conversations& conversations, const qm::proto::AdminRequest& request,
                              std::optional<uint32_t> peer) {
  Hub& hub = conversations.hub();
  return std::visit(
      [&](const auto& r) -> Response {
        using R = std::decay_t<decltype(r)>;
        // The refusal is returned before any handler runs, so a refused request changes nothing.
        if constexpr (kRefusedToWorkers<R>.has_value()) {
          if (auto refused = refuse_admin_from_worker(hub, peer, *kRefusedToWorkers<R>)) return std::move(*refused);
        }
        if constexpr (std::is_same_v<R, admin::Ping>) {
          return ok(Value(Object{{"pid", static_cast<uint32_t>(::getpid())}, {"box", hub.box_id()}}));
        } else if constexpr (std::is_same_v<R, admin::Status>) {
          return status(conversations);
        } else if constexpr (std::is_same_v<R, admin::PairNew>) {
          return pair_new(hub, r);
        } else if constexpr (std::is_same_v<R, admin::Devices>) {
          return devices(hub);
        } else if constexpr (std::is_same_v<R, admin::Revoke>) {
          return from_op(op_device_revoke(hub, Caller{Caller::Desk{}}, r.id));
        } else if constexpr (std::is_same_v<R, admin::Approvals>) {
          return ok(qm::proto::approvals_to_value(hub.approvals().list()));
        } else if constexpr (std::is_same_v<R, admin::Answer>) {
          return answer(conversations, r);
        } else if constexpr (std::is_same_v<R, admin::Cut>) {
          conversations.cut_remote_access();
          return ok(Value(Object{{"cut", true}}));
        } else if constexpr (std::is_same_v<R, admin::Uncut>) {
          hub.restore_remote_access();
          return ok(Value(Object{{"cut", false}}));
        } else if constexpr (std::is_same_v<R, admin::ApprovalRequest>) {
          return approval_request(conversations, r);
        } else if constexpr (std::is_same_v<R, admin::PaneEvent>) {
          pane_event(hub, r.session, r.kind, r.message);
          return ok();
        } else if constexpr (std::is_same_v<R, admin::Audit>) {
          return audit(hub, r);
        } else {
          // The final branch must be Shutdown: a new alternative with no branch of its own fails
          // to compile here.
          static_assert(std::is_same_v<R, admin::Shutdown>);
          // Only marks the hub as stopping; the reply is still an empty success.
          hub.set_stopping();
          return ok();
        }
      },
      static_cast<const qm::proto::AdminRequest::variant_type&>(request));
}

}  // namespace qm::hub
