#pragma once
// The object behind every desktop tool: the backends of the run, the gate, the action log, and
// the state the stages of a tool call share (the last screenshot, the element references, the
// left button). One tool call runs at a time on the request thread; queries that could hang on
// another application run on threads of the bounded query group, which the caller does not wait
// for past the query's limit. Each piece of shared state has a lock of its own, held only to read
// or change it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/action_log.hpp"
#include "qm-desktop/desktop.hpp"
#include "qm-desktop/gate.hpp"
#include "qm-desktop/image.hpp"
#include "qm-desktop/plan.hpp"
#include "qm-desktop/serve_config.hpp"
#include "qm-proto/mcp_server.hpp"

namespace qm::desktop {

using proto::ToolContent;
using proto::ToolReply;

// One screenshot as the server remembers it: the picture as captured, and the sizes that link
// the three pixel spaces (screen: where the pointer goes; capture: the image; picture: what the
// model was sent and names coordinates in).
struct LastShot {
  SharedImage image;  // never empty; the capture may keep its buffer for reuse once no shot holds it
  std::optional<std::string> warning;  // the picture covers more than the pointer's screen
  std::uint32_t screen_width = 0, screen_height = 0;
  std::uint32_t picture_width = 0, picture_height = 0;
};
using ShotHandle = std::shared_ptr<const LastShot>;

// The mappings between the spaces: value x (target / max(source, 1)) in doubles, rounded half
// away from zero, saturated to the result type (NaN gives 0).
Point picture_to_screen(const LastShot& shot, std::int64_t x, std::int64_t y);
Point screen_to_picture(const LastShot& shot, std::int64_t x, std::int64_t y);
Point capture_to_picture(const LastShot& shot, std::int64_t x, std::int64_t y);
Point64 picture_to_capture(const LastShot& shot, std::int64_t x, std::int64_t y);
// A screen rectangle in picture pixels, mapped by its corners (the far corner in 64 bits).
ScreenRect screen_rect_to_picture(const LastShot& shot, const ScreenRect& rect);

// Every line feed shown as "\u23ce".
std::string mark_newlines(std::string_view text);

// The element states listings show: modal, active, focused, checked and the like.
bool is_kept_state(std::string_view state);

// One line per window: id, quoted title, (app), [active], position (in picture pixels with a shot).
std::string window_lines(const std::vector<WindowInfo>& windows, const LastShot* shot);

// The recognised words as rows "[x, y] words", origin added and mapped capture -> picture.
std::string text_lines(const std::vector<OcrWord>& words, const LastShot& shot, std::int32_t origin_x,
                       std::int32_t origin_y);

// Where a phrase stands among words on one line (it may begin and end inside a word; the words
// between must be whole): the union of the words' boxes, in the words' pixels.
std::optional<ScreenRect> find_phrase(const std::vector<OcrWord>& words, std::string_view phrase);

// Whether a window is one of the terminal application's own, by its app and title.
bool is_own_window(std::string_view app, std::string_view title);
std::optional<WindowInfo> find_window_by_id(const std::vector<WindowInfo>& windows, std::string_view id);

inline constexpr std::string_view kCannotTell = "cannot tell whether the target is one of Quellmark's own windows";
inline constexpr std::string_view kScreenshotFirst = "take a screenshot first: coordinates are pixels of the last screenshot";
inline constexpr std::string_view kStopIsOn = "the emergency stop is on";
inline constexpr std::string_view kStopWhileWaiting = "the emergency stop came while waiting";
std::string own_spot_text(std::string_view title);
std::string own_focus_text(std::string_view title);

// What the own-window guard found.
struct GuardOutcome {
  enum class Kind { fine, caution, refused };
  Kind kind = Kind::fine;
  std::string text;  // the caution or the refusal

  static GuardOutcome fine() { return {}; }
  static GuardOutcome caution() { return {Kind::caution, std::string(kCannotTell)}; }
  static GuardOutcome refused(std::string text) { return {Kind::refused, std::move(text)}; }
  std::optional<std::string> caution_text() const {
    return kind == Kind::caution ? std::optional<std::string>(text) : std::nullopt;
  }
};

// The words that name what lies under a target (" on 'Send' (push button)") and its label's risk.
struct Described {
  std::string target;
  std::optional<std::string> note;
};

// The target at the pointer: the guard's caution, the description and the element's risk.
struct TargetCheck {
  std::optional<std::string> caution;
  std::string target;
  std::optional<std::string> note;
};

// An element handed out under a reference: the backend's identity and its application.
struct RefEntry {
  std::string element;
  std::string app;
  bool operator==(const RefEntry&) const = default;
};

// Element references "e1", "e2", ...: a number is never handed out twice, and when the table is
// full the least recently listed elements are dropped, so an old reference names nothing rather
// than another element.
class ElementRefs {
 public:
  static constexpr std::size_t kCapacity = 20001;
  // The element's number, a new one when it is not in the table.
  std::uint64_t number_for(const std::string& element, const std::string& app);
  std::optional<RefEntry> find(std::uint64_t number) const;
  std::size_t size() const { return by_number_.size(); }

 private:
  struct Slot {
    std::uint64_t number;
    std::list<std::string>::iterator recency;
  };
  std::unordered_map<std::string, Slot> by_element_;
  std::unordered_map<std::uint64_t, RefEntry> by_number_;
  std::list<std::string> recency_;  // least recently listed first
  std::uint64_t last_ = 0;
};

// A region cut out of a fresh capture, and where it starts in captured pixels.
struct Cropped {
  SharedImage image;
  std::int32_t origin_x = 0, origin_y = 0;
};

// What a performed action gives the model, and the thumbnail written for it.
struct Performed {
  std::vector<ToolContent> content;
  std::optional<std::string> thumb;
};

inline constexpr std::chrono::milliseconds kGuardLimit{700};
inline constexpr std::chrono::milliseconds kElementAtLimit{600};
inline constexpr std::chrono::milliseconds kFocusedLimit{500};
inline constexpr std::chrono::milliseconds kElementInfoLimit{600};
inline constexpr std::chrono::milliseconds kWindowsLimit{10000};
inline constexpr std::chrono::milliseconds kTreeLimit{25000};
inline constexpr std::chrono::milliseconds kFindLimit{25000};
inline constexpr std::chrono::milliseconds kActionLimit{10000};

class DesktopServer {
 public:
  DesktopServer(Desktop backends, std::shared_ptr<const Gate> gate, std::unique_ptr<ActionLog> log, ServeConfig config);
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;

  // One tool call from plan to reply; never fails.
  ToolReply run_tool(const std::string& name, const proto::Value& arguments);
  // The validated call, or the one-line refusal.
  [[nodiscard]] qm::base::Result<Plan> plan(const std::string& name, const proto::Value& arguments);
  // Carries out a planned action.
  [[nodiscard]] qm::base::Result<Performed> perform(const DesktopAction& action, proto::ActionClass action_class,
                                                    std::uint32_t seq);

  // Screenshots and listings.
  [[nodiscard]] qm::base::Result<std::pair<ShotHandle, Image>> take_screenshot();
  [[nodiscard]] qm::base::Result<ShotHandle> last_screenshot_or_take();
  ShotHandle last_screenshot() const;
  [[nodiscard]] qm::base::Result<Cropped> crop_region(const std::optional<Region>& region, const LastShot& shot);
  std::string element_listing(const std::vector<A11yNode>& nodes, const LastShot& shot, bool tree_form);
  std::optional<RefEntry> lookup_ref(std::string_view reference) const;

  // Worker-thread queries: nothing when the limit passed.
  std::optional<std::optional<ElementInfo>> element_info_on_worker(const std::string& element);
  std::optional<qm::base::Result<std::vector<WindowInfo>>> windows_on_worker();
  std::optional<qm::base::Result<std::vector<A11yNode>>> tree_on_worker(const TreeQuery& query);
  std::optional<qm::base::Result<std::vector<A11yNode>>> find_on_worker(const FindQuery& query);
  std::optional<qm::base::Result<std::string>> action_on_worker(const std::string& element, const std::string& action);

  // Target checks.
  [[nodiscard]] qm::base::Result<Point> to_screen_point(Point64 point) const;
  GuardOutcome guard_points(const std::vector<Point64>& points);
  GuardOutcome own_window_guard(const std::vector<Point>& points);
  [[nodiscard]] qm::base::Result<TargetCheck> check_target();
  Described describe_at(Point64 point);
  Described describe_target(std::int32_t x, std::int32_t y);
  std::optional<ElementInfo> focused_element_within();
  // The same question, telling a late answer (nothing) from no focused element.
  std::optional<std::optional<ElementInfo>> focused_on_worker();

  // The emergency stop and the release of held input.
  [[nodiscard]] qm::base::Result<void> emergency_stop_check();
  [[nodiscard]] qm::base::Result<void> wait_watching_stop(std::chrono::duration<double> duration);
  void release_everything();
  bool left_button_held() const;

  const ServeConfig& config() const { return config_; }
  const Desktop& backends() const { return backends_; }
  ActionLog* action_log() const { return log_.get(); }

 private:
  static Plan make_plan(std::string description, std::optional<std::string> note, DesktopAction action,
                        proto::ActionClass action_class);
  std::optional<std::string> typing_risk_note(std::uint32_t keysym);
  [[nodiscard]] qm::base::Result<Plan> plan_activate(const proto::Value& arguments);
  [[nodiscard]] qm::base::Result<Plan> plan_focus(const proto::Value& arguments);
  GuardOutcome guard_after_yes(const DesktopAction& action);
  std::optional<std::string> note_after_yes(const DesktopAction& action);
  void log_action(std::uint32_t seq, const std::string& tool, proto::Value input, std::string_view verdict,
                  std::optional<std::string> reason, std::optional<proto::AgentMode> mode, const ToolReply& reply,
                  std::optional<std::string> thumb, const Plan* plan);
  void set_left_button(bool held);

  // Gestures and the actions behind them.
  [[nodiscard]] qm::base::Result<void> press_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                       std::size_t& pressed);
  [[nodiscard]] qm::base::Result<void> release_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                         std::size_t pressed);
  [[nodiscard]] qm::base::Result<void> move_pointer_to(Point64 point);
  // Modifiers pressed in order, the gesture, the modifiers released in reverse.
  [[nodiscard]] qm::base::Result<void> with_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                      const std::function<qm::base::Result<void>()>& gesture);
  [[nodiscard]] qm::base::Result<void> move_and_pause(const std::optional<Point64>& point);
  [[nodiscard]] qm::base::Result<void> click_with_modifiers(const action::Click& click);
  [[nodiscard]] qm::base::Result<void> drag_with_modifiers(const action::Drag& drag);
  [[nodiscard]] qm::base::Result<void> scroll_with_modifiers(const action::Scroll& scroll);
  [[nodiscard]] qm::base::Result<void> type_text(const std::string& text);
  [[nodiscard]] qm::base::Result<void> press_key(const action::Key& key);
  [[nodiscard]] qm::base::Result<void> hold_key(const action::HoldKey& hold);
  void pause(std::chrono::milliseconds ms) const;
  [[nodiscard]] qm::base::Result<Performed> screenshot_reply(bool grid, std::uint32_t seq);
  [[nodiscard]] qm::base::Result<Performed> zoom_reply(const Region& region, std::uint32_t seq);
  [[nodiscard]] qm::base::Result<std::string> windows_reply();
  [[nodiscard]] qm::base::Result<std::string> ocr_reply(const std::optional<Region>& region);
  [[nodiscard]] qm::base::Result<std::string> ocr_find_reply(const std::string& text);
  std::string a11y_status_reply();
  [[nodiscard]] qm::base::Result<std::string> a11y_enable_reply();

  const ServeConfig config_;
  const Desktop backends_;
  const std::shared_ptr<const Gate> gate_;
  const std::unique_ptr<ActionLog> log_;

  mutable base::OrderedMutex shot_mu_{base::LockRank::desktop_server_state, "last screenshot"};
  ShotHandle shot_ QM_GUARDED_BY(shot_mu_);
  mutable base::OrderedMutex refs_mu_{base::LockRank::desktop_server_state, "element references"};
  ElementRefs refs_ QM_GUARDED_BY(refs_mu_);
  mutable base::OrderedMutex input_mu_{base::LockRank::desktop_server_state, "left button"};
  bool left_held_ QM_GUARDED_BY(input_mu_) = false;
};

}  // namespace qm::desktop
