/*
 * Implements every ConversationSink report by formatting it as one text line and appending it to a
 * list guarded by a mutex. Tests read that list back with lines(). Owner approvals go through
 * ask_owner: if mode_outcome is set it answers at once, otherwise the continuation is kept until
 * the test calls answer_last. Each report is recorded before any result is returned, so the line
 * exists even when an approval is answered later.
 */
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
    // The line is recorded first, so the generated id counts it. A post without an id on an empty
    // sink returns "m_1". A caller-given id is returned unchanged.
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
  void set_state(const std::string& conversation, qm::proto::ConversationState state,
                 const std::optional<std::string>& last) override {
    record("state " + conversation + " " + std::string(qm::base::word_of(state)) + (last ? ": " + *last : ""));
  }
  void alert(const std::string& conversation, qm::proto::Value data) override {
    record("alert " + conversation + " " + qm::proto::to_json(data));
  }
  void run_named(const std::string& conversation, const std::string& run) override {
    record("run " + conversation + " " + run);
  }
  // Records the question; answers it at once with `mode_outcome` when one is set, else keeps
  // `then` for `answer_last`.
  std::optional<ApprovalOutcome> ask_owner(ApprovalRequest request, ApprovalContinuation then) override {
    // Missing conversation and evidence print as empty strings, so the line keeps its shape with
    // its " | " separators.
    record("ask " + request.conversation.value_or("") + " tier " + std::to_string(request.tier) + " " +
           std::string(qm::base::word_of(request.source)) + " " + request.requester + ": " + request.summary +
           " | " + request.evidence.value_or("") + " | " + qm::proto::to_json(request.action));
    std::lock_guard lock(mu_);
    // When an outcome is set, every question gets it at once and no continuation is stored.
    if (mode_outcome) return mode_outcome;
    // A new question replaces any continuation still waiting, so answer_last only reaches the most
    // recent one.
    pending_ = std::move(then);
    return std::nullopt;
  }
  void answer_last(const ApprovalOutcome& outcome) {
    // The continuation is moved out under the lock but called after the lock is released. If it
    // reports back into this sink, record would otherwise try to take the same non-recursive
    // mutex.
    ApprovalContinuation then;
    {
      std::lock_guard lock(mu_);
      then = std::move(pending_);
    }
    if (then) then(outcome);
  }

  // Read by ask_owner on each question. Tests set it to choose between an immediate answer and a
  // deferred one.
  std::optional<ApprovalOutcome> mode_outcome;

  // Returns a copy, so the caller can inspect it while workers on other threads keep recording.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Mutable so that the const lines() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  ApprovalContinuation pending_;
};

}  // namespace qm::hub::testing
