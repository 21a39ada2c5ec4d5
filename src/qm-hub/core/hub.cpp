#include "qm-hub/core/hub.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace qm::hub {

namespace {

void log_to_stderr(LogLevel level, std::string_view target, std::string_view text) {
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
      launcher_(std::move(parts.launcher)),
      clock_(parts.clock ? std::move(parts.clock) : WallClock(system_now_ms)),
      log_(parts.log ? std::move(parts.log) : LogSink(log_to_stderr)),
      approvals_(store_, static_cast<int64_t>(settings_.limits.approval_expiry_secs) * 1000),
      pair_limit_(settings_.limits.pair_attempts_per_hour),
      event_seq_(event_seq),
      event_reserved_(event_seq),
      verifier_(std::move(parts.verifier)),
      desk_(std::move(parts.desk)),
      tool_effects_(std::move(parts.tool_effects)),
      steady_(parts.steady ? std::move(parts.steady) : MonotonicClock(std::chrono::steady_clock::now)) {}

void Hub::log(LogLevel level, std::string_view target, std::string_view text) const { log_(level, target, text); }

std::pair<std::shared_ptr<ClientSession>, Receiver<SessionItem>> Hub::subscribe_client(
    std::shared_ptr<SessionWaker> wake) {
  auto queue = std::make_shared<qm::base::Channel<SessionItem>>(kSessionQueueCapacity);
  uint64_t id = next_session_id_.fetch_add(1);
  auto session = std::make_shared<ClientSession>(id, queue, std::move(wake));
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.emplace(id, session);
  }
  return {std::move(session), Receiver<SessionItem>(std::move(queue))};
}

void Hub::remove_session(uint64_t id) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(id);
}

std::size_t Hub::count_signed_in_clients() const {
  std::lock_guard lock(sessions_mu_);
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s->caller().has_value();
  return n;
}

std::size_t Hub::tell_sessions(const std::function<bool(const ClientSession&)>& pick, const std::string& reason) {
  std::size_t told = 0;
  std::lock_guard lock(sessions_mu_);
  for (const auto& [id, s] : sessions_) {
    if (!pick(*s)) continue;
    s->offer(SessionItem::disconnect(reason));
    ++told;
  }
  return told;
}

std::size_t Hub::disconnect_all(const std::string& reason) {
  return tell_sessions([](const ClientSession&) { return true; }, reason);
}

std::size_t Hub::kick_device(const std::string& device_id, const std::string& reason) {
  return tell_sessions(
      [&](const ClientSession& s) {
        auto caller = s.caller();
        const auto* device = caller ? caller->device() : nullptr;
        return device && device->id == device_id;
      },
      reason);
}

std::shared_ptr<Worker> Hub::find_worker(const std::string& conversation) const {
  std::lock_guard lock(workers_mu_);
  auto it = workers_.find(conversation);
  return it == workers_.end() ? nullptr : it->second;
}

void Hub::insert_worker(const std::string& conversation, std::shared_ptr<Worker> worker) {
  std::lock_guard lock(workers_mu_);
  workers_.insert_or_assign(conversation, std::move(worker));
}

std::shared_ptr<Worker> Hub::take_worker(const std::string& conversation) {
  std::lock_guard lock(workers_mu_);
  auto node = workers_.extract(conversation);
  return node ? std::move(node.mapped()) : nullptr;
}

std::vector<std::string> Hub::worker_conversations() const {
  std::lock_guard lock(workers_mu_);
  std::vector<std::string> out;
  for (const auto& [id, w] : workers_) out.push_back(id);
  return out;
}

std::vector<std::shared_ptr<Worker>> Hub::take_workers() {
  std::unordered_map<std::string, std::shared_ptr<Worker>> taken;
  {
    std::lock_guard lock(workers_mu_);
    taken.swap(workers_);
  }
  std::vector<std::shared_ptr<Worker>> out;
  for (auto& [id, w] : taken) out.push_back(std::move(w));
  return out;
}

void Hub::set_link_status(const std::string& name, std::string text) {
  std::lock_guard lock(links_mu_);
  link_statuses_.insert_or_assign(name, std::move(text));
}

std::map<std::string, std::string> Hub::link_statuses() const {
  std::lock_guard lock(links_mu_);
  return link_statuses_;
}

bool Hub::has_open_conversations() { return !store_->list_conversations(false).empty(); }

}  // namespace qm::hub
