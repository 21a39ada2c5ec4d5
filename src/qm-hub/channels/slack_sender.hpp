#pragma once
// Slack's side of the chat frame: answers cut at 3000 characters, streamed text at 2990, texts the
// hub did not write escaped so they cannot ping, link or mention, and approval questions as blocks
// with buttons in the direct message of every paired account.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qm-hub/channels/chat_frame.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;
class Store;

inline constexpr std::chrono::milliseconds kSlackEditPace{1200};
inline constexpr std::size_t kSlackStreamShown = 2990;
inline constexpr std::chrono::minutes kSlackStreamLifetime = kStaleAfter;

std::unique_ptr<ChatBackend> slack_chat(SlackApi api);

// The conversation's Slack channel and thread, from its chat "slack:CHANNEL[/TS]".
std::optional<std::pair<std::string, std::optional<std::string>>> slack_chat_of_conversation(
    Store& store, const std::string& conversation);

// A question's text (what its section block shows) and its two blocks, as posted.
std::pair<std::string, qm::proto::Value> slack_question_blocks(const chat_work::Question& question,
                                                               const ApprovalReach& reach);
// The same for an "approval.asked" event's data, with the hub's addresses.
std::pair<std::string, qm::proto::Value> slack_approval_blocks(Hub& hub, const qm::proto::Value& data);

}  // namespace qm::hub
