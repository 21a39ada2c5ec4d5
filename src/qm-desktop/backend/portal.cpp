#include "qm-desktop/backend/portal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "qm-config/private_file.hpp"
#include "qm-desktop/image.hpp"

namespace qm::desktop {

namespace {

constexpr std::int32_t kBtnLeft = 272, kBtnRight = 273, kBtnMiddle = 274;

std::int32_t button_code(MouseButton b) {
  switch (b) {
    case MouseButton::left: return kBtnLeft;
    case MouseButton::middle: return kBtnMiddle;
    case MouseButton::right: return kBtnRight;
  }
  return kBtnLeft;
}

// A failure handed on: a timer's text as it is, anything else after the step's prefix.
std::string worded(const PortalFailure& f, std::string_view prefix) {
  return f.timed_out ? f.text : fmt::format("{}{}", prefix, f.text);
}

// One input call on the session: Notify{member}(session, {}, args...) under `timers`.
template <class... Args>
[[nodiscard]] PortalResult<void> notify(PortalSession& s, const char* member, const std::vector<PortalTimer>& timers,
                                        const char* types, Args... args) {
  auto msg = s.remote_desktop->new_call(kRemoteDesktopInterface, member);
  if (!msg) return base::unexpected(std::move(msg).error());
  int r = sd_bus_message_append(msg->get(), "oa{sv}", s.session_handle.c_str(), 0);
  if (r >= 0) r = sd_bus_message_append(msg->get(), types, args...);
  if (r < 0) return base::unexpected(PortalFailure{false, fmt::format("cannot build the call: {}", bus_error_text(r))});
  auto reply = s.remote_desktop->call(std::move(*msg), timers);
  if (!reply) return base::unexpected(std::move(reply).error());
  return {};
}

[[nodiscard]] PortalResult<void> portal_notify_motion_absolute(PortalSession& s, std::uint32_t stream, double x,
                                                               double y) {
  return notify(s, "NotifyPointerMotionAbsolute", {step_timer("the pointer", 5)}, "udd", stream, x, y);
}
[[nodiscard]] PortalResult<void> portal_notify_pointer_button(PortalSession& s, std::int32_t button,
                                                              std::uint32_t state, const PortalTimer& timer) {
  return notify(s, "NotifyPointerButton", {timer}, "iu", button, state);
}
[[nodiscard]] PortalResult<void> portal_notify_axis_discrete(PortalSession& s, std::uint32_t axis, std::int32_t steps) {
  return notify(s, "NotifyPointerAxisDiscrete", {step_timer("the wheel", 5)}, "ui", axis, steps);
}
[[nodiscard]] PortalResult<void> portal_notify_keysym(PortalSession& s, std::int32_t keysym, std::uint32_t state,
                                                      const PortalTimer& timer) {
  return notify(s, "NotifyKeyboardKeysym", {timer}, "iu", keysym, state);
}

int no_arguments(sd_bus_message*) { return 0; }

// Start's results: the new restore token and the first stream with its size.
struct StartResults {
  std::optional<std::string> restore_token;
  std::optional<std::uint32_t> stream;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

int read_streams(sd_bus_message* m, StartResults& out) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  bool first = true;
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    std::uint32_t node = 0;
    if ((r = sd_bus_message_read(m, "u", &node)) < 0) return r;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    r = read_vardict(m, [&](std::string_view key, sd_bus_message* mm) -> int {
      if (key != "size") return 0;
      std::int32_t w = 0, h = 0;
      int rr = sd_bus_message_read(mm, "v", "(ii)", &w, &h);
      if (rr >= 0) size = std::pair{w, h};
      return rr < 0 ? rr : 1;
    });
    if (r < 0) return r;
    if (first) {
      out.stream = node;
      out.size = size;
      first = false;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

std::string portal_denied_error(std::uint32_t code) {
  return fmt::format("the person did not allow the agent to use the keyboard and pointer: {}", response_code_text(code));
}

std::optional<std::string> read_restore_token(const std::string& token_path) {
  auto content = config::read_private_file(token_path);
  if (!content || !base::valid_utf8(content->bytes)) return std::nullopt;
  auto token = base::trim_white_space(content->bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

base::Result<PortalSession> PortalSession::connect(const std::optional<std::string>& restore_token,
                                                   std::uint64_t consent_limit, const std::string& token_path) {
  // Every step of the set-up shares the one "connecting" limit.
  std::vector<PortalTimer> outer{step_timer("connecting", consent_limit + 10)};
  auto bus = PortalBus::open_session();
  if (!bus) return base::fail(fmt::format("the RemoteDesktop portal is not available: {}", bus.error()));
  // Both interfaces live on the one portal object over this connection: nothing more to open.
  PortalSession session;
  session.remote_desktop = std::move(*bus);
  PortalBus& b = *session.remote_desktop;

  std::string session_token = fresh_portal_token();
  auto created = b.request(kRemoteDesktopInterface, "CreateSession", no_arguments,
                           [&](sd_bus_message* m) { return sd_bus_message_append(m, "{sv}", "session_handle_token", "s", session_token.c_str()); },
                           outer, outer);
  if (!created) return base::fail(worded(created.error(), "portal session: "));
  if (created->code != 0) return base::fail(fmt::format("portal session: {}", response_code_text(created->code)));
  int r = read_vardict(created->message.get(), [&](std::string_view key, sd_bus_message* m) -> int {
    if (key != "session_handle") return 0;
    // Published as a string; some portals send an object path.
    const char* contents = nullptr;
    int rr = sd_bus_message_peek_type(m, nullptr, &contents);
    if (rr < 0) return rr;
    const char* handle = nullptr;
    rr = sd_bus_message_read(m, "v", contents && contents[0] == 'o' ? "o" : "s", &handle);
    if (rr >= 0) session.session_handle = handle;
    return rr < 0 ? rr : 1;
  });
  if (r < 0) return base::fail(fmt::format("portal session: cannot read the results: {}", bus_error_text(r)));
  if (session.session_handle.empty() || !sd_bus_object_path_is_valid(session.session_handle.c_str()))
    return base::fail("portal session: the portal gave no session handle");
  const char* handle = session.session_handle.c_str();

  auto selected = b.request(
      kRemoteDesktopInterface, "SelectDevices", [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", handle); },
      [&](sd_bus_message* m) {
        int rr = sd_bus_message_append(m, "{sv}", "types", "u", 3u);
        if (rr >= 0 && restore_token) rr = sd_bus_message_append(m, "{sv}", "restore_token", "s", restore_token->c_str());
        if (rr >= 0) rr = sd_bus_message_append(m, "{sv}", "persist_mode", "u", 2u);
        return rr;
      },
      outer, outer);
  if (!selected) return base::fail(worded(selected.error(), "portal select: "));
  if (selected->code != 0) return base::fail(fmt::format("portal select: {}", response_code_text(selected->code)));

  auto sources = b.request(
      kScreenCastInterface, "SelectSources", [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", handle); },
      [&](sd_bus_message* m) {
        int rr = sd_bus_message_append(m, "{sv}", "types", "u", 1u);
        if (rr >= 0) rr = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
        if (rr >= 0) rr = sd_bus_message_append(m, "{sv}", "cursor_mode", "u", 2u);
        return rr;
      },
      outer, outer);
  if (!sources) return base::fail(worded(sources.error(), "portal sources: "));
  if (sources->code != 0) return base::fail(fmt::format("portal sources: {}", response_code_text(sources->code)));

  std::vector<PortalTimer> consent = outer;
  consent.push_back(PortalTimer{PortalClock::now() + std::chrono::seconds(consent_limit), "the portal's consent dialog was not answered"});
  auto started = b.request(
      kRemoteDesktopInterface, "Start", [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", handle, ""); },
      no_arguments, outer, consent);
  if (!started) return base::fail(worded(started.error(), "portal start: "));
  if (started->code != 0) return base::fail(portal_denied_error(started->code));
  StartResults results;
  r = read_vardict(started->message.get(), [&](std::string_view key, sd_bus_message* m) -> int {
    if (key == "restore_token") {
      const char* token = nullptr;
      int rr = sd_bus_message_read(m, "v", "s", &token);
      if (rr >= 0) results.restore_token = token;
      return rr < 0 ? rr : 1;
    }
    if (key == "streams") {
      int rr = read_streams(m, results);
      return rr < 0 ? rr : 1;
    }
    return 0;
  });
  if (r < 0) return base::fail(fmt::format("portal start: cannot read the results: {}", bus_error_text(r)));
  // A token that cannot be kept only means the person is asked again next run.
  if (results.restore_token) (void)config::write_private_file(token_path, *results.restore_token);
  session.stream = results.stream;
  session.stream_size = results.size;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return session;
}

base::Result<PortalSession> PortalSession::connect_timed(const std::optional<std::string>& restore_token,
                                                         std::uint64_t consent_limit, const std::string& token_path) {
  // The "connecting" timer lives inside connect, where every wait of the set-up honours it.
  return connect(restore_token, consent_limit, token_path);
}

template <class Use>
base::Result<void> PortalInput::with_session(Use&& use) {
  if (failed_.load()) return base::fail(std::string(kPortalFailedEarlier));
  base::OrderedLock lock(session_mutex_);
  if (poisoned_) return base::fail("portal lock poisoned");
  // A call that waited here while the set-up failed does not ask the person a second time.
  if (failed_.load()) return base::fail(std::string(kPortalFailedEarlier));
  try {
    if (!session_) {
      auto connected = PortalSession::connect_timed(read_restore_token(token_path_), consent_limit_, token_path_);
      if (!connected) {
        failed_.store(true);
        return base::fail(std::move(connected).error());
      }
      session_ = std::move(*connected);
    }
    return use(*session_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

qm::base::Result<void> PortalInput::move_to(std::int32_t x, std::int32_t y) {
  auto moved = with_session([&](PortalSession& s) -> base::Result<void> {
    if (!s.stream) return base::fail(std::string(kPortalNoStream));
    auto sent = portal_notify_motion_absolute(s, *s.stream, x, y);
    if (!sent) return base::fail(worded(sent.error(), "portal pointer: "));
    return {};
  });
  if (!moved) return moved;
  base::OrderedLock lock(pointer_mutex_);
  pointer_ = Point{x, y};
  return {};
}

qm::base::Result<void> PortalInput::button(MouseButton b, bool down) {
  std::int32_t code = button_code(b);
  auto pressed = with_session([&](PortalSession& s) -> base::Result<void> {
    auto sent = portal_notify_pointer_button(s, code, down ? 1u : 0u, step_timer("a button", 5));
    if (!sent) return base::fail(worded(sent.error(), "portal button: "));
    return {};
  });
  if (!pressed) return pressed;
  base::OrderedLock lock(buttons_mutex_);
  auto c = static_cast<std::uint32_t>(code);
  if (down) held_buttons_.push_back(c);
  else std::erase(held_buttons_, c);
  return {};
}

qm::base::Result<void> PortalInput::scroll(std::int32_t dx, std::int32_t dy) {
  return with_session([&](PortalSession& s) -> base::Result<void> {
    if (dy != 0) {
      auto sent = portal_notify_axis_discrete(s, 0, dy);
      if (!sent) return base::fail(worded(sent.error(), "portal wheel: "));
    }
    if (dx != 0) {
      auto sent = portal_notify_axis_discrete(s, 1, dx);
      if (!sent) return base::fail(worded(sent.error(), "portal wheel: "));
    }
    return {};
  });
}

qm::base::Result<void> PortalInput::portal_key_event(std::uint32_t keysym, bool down) {
  auto sent = with_session([&](PortalSession& s) -> base::Result<void> {
    auto notified = portal_notify_keysym(s, static_cast<std::int32_t>(keysym), down ? 1u : 0u, step_timer("a key", 5));
    if (!notified) return base::fail(worded(notified.error(), "portal key: "));
    return {};
  });
  if (!sent) return sent;
  base::OrderedLock lock(keys_mutex_);
  if (down) {
    held_keys_.push_back(keysym);
  } else if (auto it = std::find(held_keys_.rbegin(), held_keys_.rend(), keysym); it != held_keys_.rend()) {
    held_keys_.erase(std::next(it).base());
  }
  // Gives the compositor time to take the event before the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(8));
  return {};
}

qm::base::Result<void> PortalInput::key(std::uint32_t keysym, bool down) { return portal_key_event(keysym, down); }

std::uint32_t portal_keysym_for(char32_t c) noexcept {
  if (c == 9) return 0xff09;
  if (c == 10 || c == 13) return 0xff0d;
  if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) return static_cast<std::uint32_t>(c);
  return 0x1000000u + static_cast<std::uint32_t>(c);
}

qm::base::Result<void> PortalInput::type_char(char32_t c) {
  std::uint32_t keysym = portal_keysym_for(c);
  if (auto down = portal_key_event(keysym, true); !down) return down;
  return portal_key_event(keysym, false);
}

base::Result<Point> PortalInput::pointer_position() {
  base::OrderedLock lock(pointer_mutex_);
  return pointer_;
}

std::optional<Size> PortalInput::input_size() {
  base::OrderedLock lock(session_mutex_);
  if (poisoned_ || !session_ || !session_->stream_size) return std::nullopt;
  auto [w, h] = *session_->stream_size;
  return Size{static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1))};
}

void PortalInput::release_all() {
  std::vector<std::uint32_t> keys, buttons;
  {
    base::OrderedLock lock(keys_mutex_);
    keys.swap(held_keys_);
  }
  {
    base::OrderedLock lock(buttons_mutex_);
    buttons.swap(held_buttons_);
  }
  base::OrderedLock lock(session_mutex_);
  if (poisoned_ || !session_) return;
  // Failures are ignored: each release is a separate chance to let go.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    (void)portal_notify_keysym(*session_, static_cast<std::int32_t>(*it), 0, step_timer("release", 2));
  for (auto b : buttons) (void)portal_notify_pointer_button(*session_, static_cast<std::int32_t>(b), 0, step_timer("release", 2));
}

std::vector<std::uint32_t> PortalInput::held_keys() {
  base::OrderedLock lock(keys_mutex_);
  return held_keys_;
}

std::vector<std::uint32_t> PortalInput::held_buttons() {
  base::OrderedLock lock(buttons_mutex_);
  return held_buttons_;
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view prefix = "file://";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  if (rest.size() > 8 && rest.starts_with("localhost")) {
    rest.remove_prefix(9);
    if (rest.empty()) return std::nullopt;
  }
  if (!rest.starts_with('/')) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += rest[i];
    }
  }
  if (!base::valid_utf8(out)) return std::nullopt;
  return out;
}

base::Result<std::string> take_screenshot_file(const std::string& path) {
  auto refuse = [&](std::string_view why) { return base::fail(fmt::format("cannot read the screenshot {}: {}", path, why)); };
  std::string name = base::file_name_of(path);
  if (name.empty()) return refuse("not a file name");
  std::string parent = path.substr(0, path.size() - name.size());
  auto dir = base::open_dir(parent.empty() ? "." : parent);
  if (!dir) return refuse(dir.error().text);
  auto content = base::read_regular_file_at(dir->get(), name, kScreenshotFileLimit, true);
  if (!content) return refuse(content.error().text);
  if (content->owner != ::geteuid()) return refuse(fmt::format("it belongs to uid {}", content->owner));
  // Remove only the file that was read: the name may have been pointed elsewhere since.
  struct stat now {};
  if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == content->device &&
      now.st_ino == content->inode)
    (void)::unlinkat(dir->get(), name.c_str(), 0);
  return std::move(content->bytes);
}

base::Result<std::string> portal_screenshot_call(std::uint64_t capture_limit) {
  std::vector<PortalTimer> limit{step_timer("screenshot", capture_limit)};
  auto bus = PortalBus::open_session();
  if (!bus) return base::fail(fmt::format("screenshot portal: {}", bus.error()));
  auto response = (*bus)->request(
      kScreenshotInterface, "Screenshot", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ""); },
      [](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "{sv}", "modal", "b", 0);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "interactive", "b", 0);
        return r;
      },
      limit, limit);
  if (!response) return base::fail(worded(response.error(), "screenshot portal: "));
  if (response->code != 0)
    return base::fail(fmt::format("the screenshot was not allowed or failed: {}", response_code_text(response->code)));
  std::optional<std::string> uri;
  int r = read_vardict(response->message.get(), [&](std::string_view key, sd_bus_message* m) -> int {
    if (key != "uri") return 0;
    const char* text = nullptr;
    int rr = sd_bus_message_read(m, "v", "s", &text);
    if (rr >= 0) uri = text;
    return rr < 0 ? rr : 1;
  });
  if (r < 0) return base::fail(fmt::format("the screenshot was not allowed or failed: {}", bus_error_text(r)));
  if (!uri) return base::fail("the screenshot was not allowed or failed: the answer holds no uri");
  return std::move(*uri);
}

base::Result<Image> PortalCapture::capture() {
  auto uri = portal_screenshot_call(capture_limit_);
  if (!uri) return base::fail(std::move(uri).error());
  auto path = file_uri_to_path(*uri);
  if (!path) return base::fail(fmt::format("the portal answered with {}, which is not a file", *uri));
  auto bytes = take_screenshot_file(*path);
  if (!bytes) return base::fail(std::move(bytes).error());
  return decode_png(*bytes);
}

}  // namespace qm::desktop
