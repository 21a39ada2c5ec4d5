#pragma once
// One frame for the chat channels' outbound side. It subscribes once to the hub's events, takes
// every event queued before each of its calls, decodes each into typed chat work (a streamed
// answer's piece and its final form, a conversation at work, an approval question and its outcome,
// an alert), and acts on it: streamed answers grow in one message edited at the channel's pace,
// questions and alerts go to every paired account, stale streams and questions are let go. A
// channel is a back-end that says how a text is cut and shown, how a message is posted and edited
// and how buttons look. The frame's maps belong to the one thread that runs it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-hub/core/session.hpp"
#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::hub {

class Hub;

using SteadyTime = std::chrono::steady_clock::time_point;

// Streams whose final form never came are let go after this long without a piece, and questions
// whose outcome never came an hour after they expire.
inline constexpr std::chrono::hours kStaleAfter{1};

// Where a message goes: the chat (a Telegram chat id in decimal, a Slack channel id) and, in Slack,
// the thread.
struct ChatPlace {
  std::string chat;
  std::optional<std::string> thread;
  bool operator==(const ChatPlace&) const = default;
};

// The chat work of one hub event.
namespace chat_work {
// A piece of a streamed answer (`text` none: the event carried no text).
struct Piece {
  std::string conversation;
  std::string id;
  std::optional<std::string> text;
  bool operator==(const Piece&) const = default;
};
// The final form of an answer (never the owner's or a tool's words).
struct Answer {
  std::string conversation;
  std::string id;
  std::string text;
  bool operator==(const Answer&) const = default;
};
// A conversation that turned to work, or away from it.
struct Working {
  std::string conversation;
  bool working = false;
  bool operator==(const Working&) const = default;
};
struct Question {
  std::string id;
  bool phone_only = true;  // a tier that is not a whole number below 3: a button may deny, never allow
  std::string summary;
  std::string evidence;  // empty when there is none
  bool tainted = false;
  std::optional<int64_t> expires;  // wall milliseconds
  bool operator==(const Question&) const = default;
};
struct Outcome {
  enum class Kind { allowed, denied, expired };
  std::string id;
  Kind kind = Kind::denied;
  std::string by;  // the answerer, "you" when the event does not say
  bool operator==(const Outcome&) const = default;
};
struct Alert {
  std::string text;
  bool operator==(const Alert&) const = default;
};
}  // namespace chat_work

using ChatWork = std::variant<std::monostate, chat_work::Piece, chat_work::Answer, chat_work::Working,
                              chat_work::Question, chat_work::Outcome, chat_work::Alert>;

// What one event asks of a chat; nothing (monostate) for kinds and fields no chat acts on.
ChatWork decode_chat_work(std::string_view kind, const std::optional<std::string>& conversation,
                          const qm::proto::Value& data);

// The line written into a question once it is settled.
std::string outcome_line(const chat_work::Outcome& outcome);

// One message as a back-end sends it: plain, or rich (the channel's own markup of a worker's
// answer), with the channel's buttons when it has any.
struct ChatText {
  std::string text;
  bool rich = false;
  std::optional<qm::proto::Value> buttons;
};

// How a final answer goes out: the first part replaces the streamed message when there is one.
struct AnswerPlan {
  std::vector<ChatText> parts;
  bool post_when_edit_fails = true;
  std::optional<std::string> file;  // the whole answer as a file, after the parts
};

// A question as posted, and the text its outcome is later written under.
struct ChatQuestion {
  ChatText message;
  std::string asked;
};

// Renders what has come in since; the frame runs it before each call of a pass, so an answer or a
// question waits for one call at most.
using TakeWaiting = std::function<void()>;

// A channel's side of the frame. Its calls block the frame's thread; failures are the channel's to
// log and come back as nothing (a post) or false (an edit).
class ChatBackend {
 public:
  virtual ~ChatBackend() = default;

  // "telegram" or "slack": the chat keys' prefix and the chat accounts' channel.
  virtual std::string_view channel() const = 0;
  // The place a chat key names after "{channel}:", or nothing.
  virtual std::optional<ChatPlace> place_of(std::string_view chat) const = 0;
  // The private place of a paired account, or nothing when it has none (yet).
  virtual std::optional<ChatPlace> owner_place(const StoredChatAccount& account) = 0;
  // Whether an account without a place may have one when asked again (a call that failed), rather
  // than never (an account the channel cannot write to).
  virtual bool owner_place_can_fail() const { return false; }
  // The least time between two edits of one streamed message.
  virtual std::chrono::milliseconds edit_pace() const = 0;
  // What a streamed message shows of the text so far.
  virtual std::string stream_text(std::string_view text) const = 0;
  virtual AnswerPlan plan_answer(std::string_view text) const = 0;
  virtual ChatQuestion question(const chat_work::Question& question, const ApprovalReach& reach) const = 0;
  // The settled question: what was asked, cut as the channel keeps it, and the outcome, no buttons.
  virtual ChatText settled(std::string_view asked, std::string_view outcome) const = 0;
  virtual std::string alert_text(std::string_view text) const = 0;

  // The new message's id, or nothing.
  virtual std::optional<std::string> post(const ChatPlace& place, const ChatText& text) = 0;
  // True when the message shows the text afterwards.
  virtual bool edit(const ChatPlace& place, const std::string& message, const ChatText& text) = 0;
  virtual void post_file(const ChatPlace&, std::string_view) {}

  // A "typing" sign for a working conversation, that often; none for a channel without one.
  virtual std::optional<std::chrono::seconds> typing_every() const { return std::nullopt; }
  virtual void show_typing(const ChatPlace&) {}
  // The channel's own pass (Telegram's live pane views), after the frame's.
  virtual void pass(SteadyTime, const TakeWaiting&) {}
};

struct ChatStream {
  ChatPlace place;
  std::string text;                    // the answer so far
  std::string shown;                   // the text at the last post or edit
  std::optional<std::string> message;  // none until a post succeeds
  SteadyTime last;                     // creation, then the last post or edit
  SteadyTime touched;                  // the last piece
};

struct ChatPrompt {
  ChatPlace place;
  std::string message;
  std::string text;  // as asked
  bool operator==(const ChatPrompt&) const = default;
};

// The questions posted for one approval, and when to give up waiting for its outcome (wall ms).
struct PromptList {
  std::vector<ChatPrompt> prompts;
  int64_t drop_after = 0;
};

// A chat's posted questions while no frame runs it: a chat whose sender ends with a cut and starts
// again on the restore keeps them here, so an outcome that comes later still edits its question.
// Its lock is held only to hand the map over and takes nothing inside.
class PostedQuestions {
 public:
  std::map<std::string, PromptList> take();
  // Joins the lists given back to those held (a sender that ended late gives back after the next took).
  void give_back(std::map<std::string, PromptList> prompts);

 private:
  OrderedMutex mu_{LockRank::posted_questions, "posted questions"};
  std::map<std::string, PromptList> kept_ QM_GUARDED_BY(mu_);
};

class ChatFrame {
 public:
  // With `kept`, the frame starts with the questions kept there and gives its own back when it goes.
  ChatFrame(std::shared_ptr<Hub> hub, std::unique_ptr<ChatBackend> backend,
            std::shared_ptr<PostedQuestions> kept = nullptr);
  ~ChatFrame();
  ChatFrame(const ChatFrame&) = delete;
  ChatFrame& operator=(const ChatFrame&) = delete;

  // The loop: subscribes, then each turn waits up to 250 ms for an event, renders it with every
  // event queued behind it (none while remote access is cut) and runs the passes, taking what
  // queued up before each of their calls. Ends when the hub stops or `stop` is asked.
  void run(const std::stop_token& stop);

  void render(std::string_view kind, const std::optional<std::string>& conversation, const qm::proto::Value& data);
  // Renders every event waiting on `events` and what arrives while those are rendered (an answer
  // or a question makes calls of its own), a subscription's worth at most: the loop does it before
  // each call, so that nothing that came in meanwhile waits behind the next.
  void take_waiting(Receiver<HubEvent>& events);
  void act(const ChatWork& work);
  // The streamed-message, typing and channel passes, in that order, then stale entries let go.
  void run_passes(SteadyTime now, const TakeWaiting& take_waiting = {});
  void stream_pass(SteadyTime now, const TakeWaiting& take_waiting = {});
  void typing_pass(SteadyTime now, const TakeWaiting& take_waiting = {});
  void channel_pass(SteadyTime now, const TakeWaiting& take_waiting = {});

  // The conversation's place in this channel, from the store when the conversation's chat may
  // have changed since it was last read.
  std::optional<ChatPlace> place_of_conversation(const std::string& conversation);
  // The paired accounts' places, oldest first.
  const std::vector<ChatPlace>& owner_places();

  Hub& hub() const noexcept { return *hub_; }
  ChatBackend& backend() const noexcept { return *backend_; }
  const std::map<std::string, ChatStream>& streams() const noexcept { return streams_; }
  const std::map<std::string, PromptList>& prompts() const noexcept { return prompts_; }
  const std::map<std::string, SteadyTime>& typing() const noexcept { return typing_; }
  // The most events the loop's subscription has held waiting.
  std::size_t backlog_high() const noexcept { return backlog_high_.load(); }

 private:
  void act_piece(const chat_work::Piece& piece);
  void act_answer(const chat_work::Answer& answer);
  void act_working(const chat_work::Working& working);
  void act_question(const chat_work::Question& question);
  void act_outcome(const chat_work::Outcome& outcome);
  void act_alert(const chat_work::Alert& alert);
  void settle_from_table();
  void drop_stale(SteadyTime now);
  void note_backlog(std::size_t waiting) noexcept;

  const std::shared_ptr<Hub> hub_;
  const std::unique_ptr<ChatBackend> backend_;
  const std::shared_ptr<PostedQuestions> kept_;
  std::map<std::string, ChatStream> streams_;
  std::map<std::string, PromptList> prompts_;
  std::map<std::string, SteadyTime> typing_;
  std::atomic<std::size_t> backlog_high_{0};

  // The conversations' places as last read, and the store's chat version they were read at.
  std::map<std::string, std::optional<ChatPlace>> places_;
  std::optional<uint64_t> places_version_;
  // The owners' places, the accounts' version they were read at, and the places opened so far by
  // account (a Slack direct message costs a call to open).
  std::vector<ChatPlace> owners_;
  std::optional<uint64_t> owners_version_;
  bool owners_short_ = false;  // an account's place could not be had: try again next time
  std::map<std::string, ChatPlace> opened_;
};

}  // namespace qm::hub
