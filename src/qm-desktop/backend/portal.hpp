#pragma once
// The desktop-portal backends: keyboard and pointer through a RemoteDesktop session (its screen
// chosen through ScreenCast), set up on the first input operation and kept for the run, and
// screenshots through the Screenshot portal. Every exchange runs on the calling thread under its
// own limit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/lock_order.hpp"
#include "qm-base/result.hpp"
#include "qm-desktop/backend/portal_client.hpp"
#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

inline constexpr std::string_view kPortalFailedEarlier =
    "the portal failed earlier in this run; start a new agent session to try again";
inline constexpr std::string_view kPortalNoStream =
    "the portal gave no screen stream, so the pointer cannot be placed (the person may have shared only the keyboard)";
inline constexpr std::string_view kRestoreTokenFile = "agent-remote-desktop-restore-token";

// The outcome of a successful set-up.
struct PortalSession {
  std::unique_ptr<PortalBus> remote_desktop;
  std::string session_handle;
  std::optional<std::uint32_t> stream;
  std::optional<std::pair<std::int32_t, std::int32_t>> stream_size;

  [[nodiscard]] static qm::base::Result<PortalSession> connect(const std::optional<std::string>& restore_token,
                                                               std::uint64_t consent_limit,
                                                               const std::string& token_path);
  // The same under the "connecting" limit, consent_limit + 10 s.
  [[nodiscard]] static qm::base::Result<PortalSession> connect_timed(const std::optional<std::string>& restore_token,
                                                                     std::uint64_t consent_limit,
                                                                     const std::string& token_path);
};

// The refusal text of a Start response that is not a success.
std::string portal_denied_error(std::uint32_t code);

// The token kept in the file, trimmed; nothing when the file is missing, unreadable, not UTF-8
// or blank.
std::optional<std::string> read_restore_token(const std::string& token_path);

// The X11 keysym a character is sent as.
std::uint32_t portal_keysym_for(char32_t c) noexcept;

// The local path a file URI names, or nothing for anything else.
std::optional<std::string> file_uri_to_path(std::string_view uri);

class PortalInput final : public InputBackend {
 public:
  explicit PortalInput(std::string token_path, std::uint64_t consent_limit = 60)
      : token_path_(std::move(token_path)), consent_limit_(consent_limit) {}

  std::string name() const override { return "portal (RemoteDesktop)"; }
  [[nodiscard]] qm::base::Result<void> move_to(std::int32_t x, std::int32_t y) override;
  qm::base::Result<void> button(MouseButton button, bool down) override;
  [[nodiscard]] qm::base::Result<void> scroll(std::int32_t dx, std::int32_t dy) override;
  qm::base::Result<void> key(std::uint32_t keysym, bool down) override;
  [[nodiscard]] qm::base::Result<void> type_char(char32_t c) override;
  void refresh_keymap() override {}
  [[nodiscard]] qm::base::Result<Point> pointer_position() override;
  std::optional<Size> input_size() override;
  void release_all() override;

  // What is held now, in press order.
  std::vector<std::uint32_t> held_keys();
  std::vector<std::uint32_t> held_buttons();

 private:
  // Runs `use` on the session, set up first when there is none yet, with the session lock held
  // over both. A holder that leaves by an exception marks the lock broken.
  template <class Use>
  [[nodiscard]] qm::base::Result<void> with_session(Use&& use) QM_EXCLUDES(session_mutex_);
  qm::base::Result<void> portal_key_event(std::uint32_t keysym, bool down);

  const std::string token_path_;
  const std::uint64_t consent_limit_;
  base::OrderedMutex session_mutex_{base::LockRank::desktop_portal_session, "portal session"};
  bool poisoned_ QM_GUARDED_BY(session_mutex_) = false;
  std::optional<PortalSession> session_ QM_GUARDED_BY(session_mutex_);
  std::atomic<bool> failed_{false};
  base::OrderedMutex keys_mutex_{base::LockRank::desktop_held_input, "portal held keys"};
  std::vector<std::uint32_t> held_keys_ QM_GUARDED_BY(keys_mutex_);
  base::OrderedMutex buttons_mutex_{base::LockRank::desktop_held_input, "portal held buttons"};
  std::vector<std::uint32_t> held_buttons_ QM_GUARDED_BY(buttons_mutex_);
  base::OrderedMutex pointer_mutex_{base::LockRank::desktop_held_input, "portal pointer"};
  Point pointer_ QM_GUARDED_BY(pointer_mutex_);
};

class PortalCapture final : public ScreenCapture {
 public:
  explicit PortalCapture(std::uint64_t capture_limit = 60) : capture_limit_(capture_limit) {}
  std::string name() const override { return "portal (Screenshot)"; }
  [[nodiscard]] qm::base::Result<Image> capture() override;

 private:
  const std::uint64_t capture_limit_;
};

// The largest screenshot file taken from the portal.
inline constexpr std::size_t kScreenshotFileLimit = std::size_t{256} << 20;

// Reads the screenshot file and removes it: only a regular file of this user, at most
// kScreenshotFileLimit bytes, reached without following a link, and only the file that was read
// is removed. "cannot read the screenshot {path}: {why}" otherwise, with nothing removed.
[[nodiscard]] qm::base::Result<std::string> take_screenshot_file(const std::string& path);

// The "Screenshot" call: the file URI of the new picture.
[[nodiscard]] qm::base::Result<std::string> portal_screenshot_call(std::uint64_t capture_limit);

}  // namespace qm::desktop
