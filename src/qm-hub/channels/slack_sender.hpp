#pragma once
// The outbound side of the Slack channel: answers (streamed as one message that grows), alerts
// and approval questions with their outcomes, rendered from the hub's events on "slack-send".

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "qm-base/task_group.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-hub/channels/slack_socket.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;
class Store;

inline constexpr std::chrono::milliseconds kSlackEditPace{1200};
inline constexpr std::chrono::milliseconds kSlackSendTurn{250};
inline constexpr std::size_t kSlackStreamShown = 2990;
// A stream without a delta for this long has lost its final answer and is dropped.
inline constexpr std::chrono::minutes kSlackStreamLifetime{60};

struct SlackStream {
  std::string channel;
  std::optional<std::string> thread_ts;
  std::string text;  // everything streamed so far
  std::string sent;  // `text` at the last post or edit
  std::optional<std::string> ts;
  std::chrono::steady_clock::time_point last;   // creation, then the last post or edit
  std::chrono::steady_clock::time_point delta;  // the last delta
};

struct SlackApprovalPost {
  std::string channel;
  std::string ts;
  std::string text;  // the question as posted
};

using SlackPostedApprovals = std::map<std::string, std::vector<SlackApprovalPost>>;

class SlackNotifier {
 public:
  SlackNotifier(std::shared_ptr<Hub> hub, SlackApi api);

  void post_event(const std::string& kind, const std::optional<std::string>& conversation,
                  const qm::proto::Value& data);
  // Posts or edits the streams that have new text and are due.
  void flush(std::chrono::steady_clock::time_point now);

  const std::map<std::string, SlackStream>& streams() const { return streams_; }
  const SlackPostedApprovals& approvals() const { return approvals_; }
  Hub& hub() { return *hub_; }
  const SlackApi& api() const { return api_; }

 private:
  void delta(const std::optional<std::string>& conversation, const qm::proto::Value& data);
  void answer(const std::optional<std::string>& conversation, const qm::proto::Value& data);

  std::shared_ptr<Hub> hub_;
  SlackApi api_;
  std::map<std::string, SlackStream> streams_;
  SlackPostedApprovals approvals_;
};

// One event, as the loop renders it.
void post_event_to_slack(SlackNotifier& notifier, const std::string& kind,
                         const std::optional<std::string>& conversation, const qm::proto::Value& data);

// The loop of "slack-send": until the hub stops, the channel stops (the api's stop) or `token` is asked.
void run_slack_notifier(SlackNotifier& notifier, const std::stop_token& token);

// The conversation's Slack channel and thread, from its chat "slack:CHANNEL[/TS]".
std::optional<std::pair<std::string, std::optional<std::string>>> slack_chat_of_conversation(
    Store& store, const std::string& conversation);

void post_slack_approval(Hub& hub, const SlackApi& api, SlackPostedApprovals& posted, const qm::proto::Value& data);
void close_slack_approval(Hub& hub, const SlackApi& api, SlackPostedApprovals& posted, bool expired,
                          const qm::proto::Value& data);
// The question's text and its two blocks, as posted.
std::pair<std::string, qm::proto::Value> slack_approval_blocks(Hub& hub, const qm::proto::Value& data);

}  // namespace qm::hub
