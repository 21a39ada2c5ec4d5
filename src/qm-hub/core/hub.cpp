/*
 * Builds the hub from its start-up parts and keeps the few operations that need several of its
 * members. create checks the required parts and reads the event number floor before constructing.
 * It then calls update_conversation_at_start for each listed conversation and trims the stored
 * events before handing the hub out. Emitting goes through the event log, and hello_frame reads
 * the epoch from the store on each call.
 */
#include "qm-hub/core/hub.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace qm::hub {

namespace {

void log_to_stderr(LogLevel level, std::string_view target, std::string_view text) {
  // The level's underlying integer picks the word, so this array's order has to match LogLevel's
  // values.
  static constexpr const char* kWords[] = {"ERROR", "WARN", "INFO", "DEBUG"};
  std::string line = fmt::format("{} {} {}\n", kWords[static_cast<int>(level)], target, text);
  std::fputs(line.c_str(), stderr);
}

}  // namespace

qm::base::Result<std::shared_ptr<Hub>> Hub::create(HubParts parts) {
  if (!parts.store || !parts.box_key) return qm::base::fail("the hub needs its database and its box key");
  std::string box_id = box_id_of(parts.box_key->public_key());
  auto floor = parts.store->event_seq_floor();
  if (!floor) return qm::base::fail(floor.error());
  // The constructor is private, so make_shared cannot reach it; the shared_ptr is built from new,
  // which still binds enable_shared_from_this.
  std::shared_ptr<Hub> hub(new Hub(parts, std::move(box_id), *floor));
  // Whatever ran when the hub last stopped is over: nothing is working, waiting or trusted now.
  for (const auto& c : hub->store_->list_conversations(false)) (void)hub->store_->update_conversation_at_start(c.info.id);
  (void)hub->store_->trim_events(kKeptEvents);
  return hub;
}

Hub::Hub(HubParts& parts, std::string box_id, uint64_t event_seq)
    : paths_(std::move(parts.paths)),
      settings_(std::move(parts.settings)),
      box_key_(std::move(*parts.box_key)),
      box_id_(std::move(box_id)),
      version_(std::move(parts.version)),
      started_(std::chrono::steady_clock::now()),
      store_(std::move(parts.store)),
      audit_log_(std::move(parts.audit_log)),
      clock_(parts.clock ? std::move(parts.clock) : WallClock(system_now_ms)),
      log_(parts.log ? std::move(parts.log) : LogSink(log_to_stderr)),
      steady_(parts.steady ? std::move(parts.steady) : MonotonicClock(std::chrono::steady_clock::now)),
      verifier_(std::move(parts.verifier)),
      desk_(std::move(parts.desk)),
      tool_effects_(std::move(parts.tool_effects)),
      pair_limit_(settings_.limits.pair_attempts_per_hour),
      approvals_(store_, static_cast<int64_t>(settings_.limits.approval_expiry_secs) * 1000),
      events_(store_, clock_, log_, sessions_, event_seq),
      file_tickets_(steady_) {}

void Hub::log(LogLevel level, std::string_view target, std::string_view text) const { log_(level, target, text); }

uint64_t Hub::emit_event(std::optional<std::string> conversation, std::string kind, qm::proto::Value data,
                         bool persist) {
  return events_.emit(std::move(conversation), std::move(kind), std::move(data), persist);
}

void Hub::emit_conversation_updated(const qm::proto::ConversationInfo& conversation) {
  emit_event(conversation.id, "conversation.updated", qm::proto::serialize_conversation_info(conversation), true);
}

qm::proto::ServerFrame Hub::hello_frame(std::string nonce) {
  qm::proto::HelloFrame hello;
  hello.nonce = std::move(nonce);
  hello.server = {"qm-hub", version_, box_id_};
  // A store without an epoch sends an empty epoch.
  hello.epoch = store_->meta_get("epoch").value_or("");
  if (settings_.account_mode == qm::config::AccountMode::required)
    hello.account = {"required", settings_.issuer};
  else
    hello.account = {"off", std::nullopt};
  return qm::proto::ServerFrame(std::move(hello));
}

bool Hub::has_open_conversations() { return !store_->list_conversations(false).empty(); }

}  // namespace qm::hub
