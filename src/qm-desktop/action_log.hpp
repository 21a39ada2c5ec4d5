#pragma once
// The per-session action log: one JSON line per tool call in <sessions>/<name>/actions.jsonl and
// the thumbnails of the pictures the model was shown in thumbs/, the newest 50 sessions kept.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm-base/fd.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/image.hpp"
#include "qm-proto/json_record.hpp"
#include "qm-proto/records.hpp"

namespace qm::desktop {

struct ActionRecord {
  std::uint64_t t = 0;  // milliseconds since the Unix epoch
  std::uint32_t seq = 0;
  std::string tool;
  proto::Value input;
  std::string verdict;
  std::optional<std::string> reason;
  std::optional<proto::AgentMode> mode;
  bool ok = false;
  std::string result;
  std::optional<std::string> thumb;

  static constexpr auto json() {
    using proto::field;
    return proto::record<ActionRecord>(
        "ActionRecord", field("t", &ActionRecord::t), field("seq", &ActionRecord::seq),
        field("tool", &ActionRecord::tool), field("input", &ActionRecord::input),
        field("verdict", &ActionRecord::verdict), field("reason", &ActionRecord::reason).omit_if_absent(),
        field("mode", &ActionRecord::mode).omit_if_absent(), field("ok", &ActionRecord::ok),
        field("result", &ActionRecord::result), field("thumb", &ActionRecord::thumb).omit_if_absent());
  }
};

// Milliseconds since the Unix epoch, 0 when the clock reads earlier.
std::uint64_t now_ms();

// The directory name of a session: the first 80 characters, ASCII letters, digits, '-' and '.'
// kept, anything else one '_'; "session" when that is empty or dots only.
std::string session_dir_name(std::string_view session);

// "0007.png" for 7.
std::string thumb_name(std::uint32_t seq);

inline constexpr std::uint32_t kThumbWidth = 320;

// How many old session directories the log keeps beside the one it opens.
inline constexpr std::size_t kKeptSessions = 49;

class ActionLog {
 public:
  // Creates the session's directory, prunes old sessions and opens its log for appending. The
  // sessions directory must be this user's and private, and so must every entry found below it
  // (no link followed); anything else is refused with an error naming it. The log stays locked
  // while it is open: pruning passes over it, and a second run with the same session id is
  // refused instead of numbering records and thumbnails a second time.
  [[nodiscard]] static qm::base::Result<std::unique_ptr<ActionLog>> open(const std::string& sessions,
                                                                         std::string_view session,
                                                                         bool keep_typed_text);

  ActionLog(const ActionLog&) = delete;
  ActionLog& operator=(const ActionLog&) = delete;

  // Writes one record as one line; a failure loses the record and is not reported.
  void append(const ActionRecord& record);
  // A picture the model was shown, at most 320 pixels wide, as the thumbnail of a record; its
  // file name, or nothing when it could not be written.
  std::optional<std::string> save_thumb(std::uint32_t seq, const Image& picture);
  // Writes already encoded PNG bytes as the thumbnail of a record.
  std::optional<std::string> save_thumb_png(std::uint32_t seq, std::string_view png);

  // The last sequence number used; callers take the next one with one atomic add.
  std::atomic<std::uint32_t>& last_seq() { return last_seq_; }
  std::uint32_t next_seq() { return last_seq_.fetch_add(1) + 1; }
  const std::string& session_dir() const { return dir_; }
  bool keep_typed_text() const { return keep_typed_text_; }

 private:
  ActionLog() = default;

  std::string dir_;
  base::UniqueFd thumbs_;
  base::OrderedMutex mu_{base::LockRank::desktop_action_log, "action log"};  // one record written at a time
  base::UniqueFd file_;  // set once, before the log is handed out
  bool needs_newline_ QM_GUARDED_BY(mu_) = false;  // the last line was left without its line feed
  std::atomic<std::uint32_t> last_seq_{0};
  bool keep_typed_text_ = false;
};

}  // namespace qm::desktop
