#pragma once
// A stand-in for the conversations that a worker reports to: records each report as a line, with
// no hub behind it.

#include <mutex>
#include <string>
#include <vector>

#include "qm-hub/conversations/conversation_sink.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {

class RecordingSink final : public ConversationSink {
 public:
  std::string post(const std::string& conversation, const std::optional<std::string>& id, qm::proto::Role role,
                   qm::proto::Trust trust, const std::string& sender, const std::string& text) override {
    record("post " + conversation + " " + std::string(qm::base::word_of(role)) + " " +
           std::string(qm::base::word_of(trust)) + " " + sender + ": " + text);
    return id.value_or("m_" + std::to_string(lines().size()));
  }
  void tool_use(const std::string& conversation, const std::string& call, const std::string& key,
                const std::string& tool, const std::string& summary) override {
    record("tool use " + conversation + " " + call + " " + tool + " " + key + ": " + summary);
  }
  void tool_result(const std::string& conversation, const std::string& call) override {
    record("tool result " + conversation + " " + call);
  }
  void delta(const std::string& conversation, const std::string& id, const std::string& text) override {
    record("delta " + conversation + " " + id + ": " + text);
  }
  void session(const std::string& conversation, const std::string& session_id) override {
    record("session " + conversation + " " + session_id);
  }
  void tainted(const std::string& conversation) override { record("tainted " + conversation); }
  void audited(const std::string& conversation, const std::string& kind, const std::string& actor,
               const std::string& channel, qm::proto::Value data) override {
    record("audit " + conversation + " " + kind + " " + actor + " " + channel + " " + qm::proto::to_json(data));
  }
  void turn_ended(const std::string& conversation) override { record("turn ended " + conversation); }
  void ended(const std::string& conversation, const std::shared_ptr<Worker>&, const std::string& why) override {
    record("ended " + conversation + " " + why);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qm::hub::testing
