// Carrying out a planned action on the backends: paced gestures that always let go of what they
// pressed, the emergency stop between steps, and the replies of the looking tools.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "qm-base/utf8.hpp"
#include "qm-desktop/desktop_server.hpp"
#include "qm-desktop/launch.hpp"
#include "qm-proto/json_pretty.hpp"

namespace qm::desktop {
namespace {

using base::fail;
using namespace std::chrono_literals;

// Turns a planned DesktopAction into calls on the input, capture, window, OCR, accessibility and
// speech backends, and into the reply the tool returns. perform checks the emergency stop for any
// action that is not an observe action, then dispatches on the action's type. Click, drag and
// scroll run inside with_modifiers, which presses the modifier keys, runs the gesture and then
// releases exactly the keys it pressed, in reverse order, with the gesture's error winning over a
// release error. Every wait goes through pause, so a configured hook can stand in for real
// sleeping. The looking tools map between screen, capture and picture coordinates through the last
// screenshot.
constexpr auto kBetweenClicks = 40ms;
constexpr auto kDragStep = 15ms;
constexpr int kDragSteps = 8;
constexpr auto kAfterNotch = 12ms;

// start + (end - start) * i / steps, in 128 bits (the model's points reach the ends of the
// 64-bit range), truncating toward zero and saturated back to 64 bits.
std::int64_t between(std::int64_t start, std::int64_t end, int i, int steps) {
  // Example: start 0, end -10, i 3, steps 8 gives -30 / 8 = -3, truncated toward zero. With i
  // equal to steps the result is exactly end, so the last drag step lands on the target.
  const __int128 v = static_cast<__int128>(start) + (static_cast<__int128>(end) - start) * i / steps;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Returns -1, 0 or 1, which turns a signed scroll amount into one notch per step.
std::int32_t sign(std::int32_t v) { return (v > 0) - (v < 0); }

[[nodiscard]] qm::base::Result<void> first_failure(qm::base::Result<void> a, qm::base::Result<void> b) {
  // Both results are already computed when this runs, so a release passed as b always happens. The
  // error in a wins, and the error in b is reported only when a succeeded.
  return a ? b : a;
}

Performed text_only(std::string text) { return Performed{{ToolContent::text(std::move(text))}, std::nullopt}; }

}  // namespace

void DesktopServer::pause(std::chrono::milliseconds ms) const {
  // A configured pause hook replaces the real sleep, so pacing can be observed or skipped without
  // waiting.
  if (config_.pause) {
    config_.pause(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

qm::base::Result<void> DesktopServer::press_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                      std::size_t& pressed) {
  // Presses the keys in list order and counts in pressed how many went down, so the caller
  // releases exactly those. On a failed press, the keys already down are released here and pressed
  // is reset to 0, so a later release_modifiers by the caller touches nothing. The press error is
  // returned and any release error is dropped.
  pressed = 0;
  for (std::uint32_t m : modifiers) {
    if (auto r = backends_.input->key(m, true); !r) {
      (void)release_modifiers(modifiers, pressed);
      pressed = 0;
      return r;
    }
    ++pressed;
    pause(config_.input_pause);
  }
  return {};
}

qm::base::Result<void> DesktopServer::release_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                        std::size_t pressed) {
  qm::base::Result<void> result;
  // Walks from pressed - 1 down to 0, releasing in reverse press order: [ctrl, shift] with pressed
  // 2 releases shift, then ctrl. It keeps going after a failure so no key stays down, and it
  // returns the first failure.
  for (std::size_t i = pressed; i-- > 0;) {
    auto r = backends_.input->key(modifiers[i], false);
    if (result && !r) result = r;
  }
  return result;
}

qm::base::Result<void> DesktopServer::move_pointer_to(Point64 point) {
  // Points arrive in the model's coordinates. A point that cannot be mapped to the screen fails
  // before any input is sent.
  auto screen = to_screen_point(point);
  if (!screen) return fail(screen.error());
  return backends_.input->move_to(screen->x, screen->y);
}

qm::base::Result<void> DesktopServer::with_modifiers(const std::vector<std::uint32_t>& modifiers,
                                                     const std::function<qm::base::Result<void>()>& gesture) {
  std::size_t pressed = 0;
  // If pressing fails, the gesture never runs and press_modifiers has already let go, so there is
  // nothing to release here.
  if (auto r = press_modifiers(modifiers, pressed); !r) return r;
  auto done = gesture();
  // The release runs whether or not the gesture failed, and the gesture's error is the one
  // reported.
  return first_failure(std::move(done), release_modifiers(modifiers, pressed));
}

qm::base::Result<void> DesktopServer::move_and_pause(const std::optional<Point64>& point) {
  // No point means the gesture acts where the pointer already is.
  if (!point) return {};
  if (auto r = move_pointer_to(*point); !r) return r;
  pause(config_.input_pause);
  return {};
}

qm::base::Result<void> DesktopServer::click_with_modifiers(const action::Click& click) {
  return with_modifiers(click.modifiers, [&]() -> qm::base::Result<void> {
    if (auto r = move_and_pause(click.point); !r) return r;
    // Each click is a press, a pause and a release. kBetweenClicks separates successive clicks but
    // is not added after the last one, so a triple click waits twice. A failed press or release
    // returns at once, and perform then calls release_everything.
    for (int i = 0; i < click.count; ++i) {
      if (auto r = backends_.input->button(click.button, true); !r) return r;
      pause(config_.input_pause);
      if (auto r = backends_.input->button(click.button, false); !r) return r;
      if (i + 1 < click.count) pause(kBetweenClicks);
    }
    return {};
  });
}

qm::base::Result<void> DesktopServer::drag_with_modifiers(const action::Drag& drag) {
  return with_modifiers(drag.modifiers, [&]() -> qm::base::Result<void> {
    if (auto r = move_and_pause(drag.start); !r) return r;
    // The left button goes down at the start. After that, moved carries the first failure out of
    // the loop, which stops at that step.
    auto moved = backends_.input->button(MouseButton::left, true);
    // Steps run from i = 1 to kDragSteps, so the pointer never revisits the start and the last
    // step is exactly the end. For example, x from 100 to 180 visits 110, 120 and so on up to 180.
    for (int i = 1; moved && i <= kDragSteps; ++i) {
      moved = move_pointer_to(Point64{between(drag.start.x, drag.end.x, i, kDragSteps),
                                      between(drag.start.y, drag.end.y, i, kDragSteps)});
      if (moved) pause(kDragStep);
    }
    // Let go of the button whatever happened after it was pressed.
    return first_failure(std::move(moved), backends_.input->button(MouseButton::left, false));
  });
}

qm::base::Result<void> DesktopServer::scroll_with_modifiers(const action::Scroll& scroll) {
  return with_modifiers(scroll.modifiers, [&]() -> qm::base::Result<void> {
    if (auto r = move_and_pause(scroll.point); !r) return r;
    // There is one notch per step along the larger axis, and each step moves by the sign of dx and
    // dy: dy -3 with dx 0 gives three steps of (0, -1). The emergency stop is checked before every
    // notch, so a long scroll can be cut short.
    const std::int64_t notches = std::max(std::llabs(scroll.dx), std::llabs(scroll.dy));
    for (std::int64_t i = 0; i < notches; ++i) {
      if (auto r = emergency_stop_check(); !r) return r;
      if (auto r = backends_.input->scroll(sign(scroll.dx), sign(scroll.dy)); !r) return r;
      pause(kAfterNotch);
    }
    return {};
  });
}

qm::base::Result<void> DesktopServer::type_text(const std::string& text) {
  // The keymap is refreshed once per call, before the first character, not once per character.
  backends_.input->refresh_keymap();
  std::size_t index = 0;
  // at walks bytes and index counts decoded characters. Each step advances at by the decoded
  // length, so a multi-byte character goes out as one type_char call.
  for (std::size_t at = 0; at < text.size(); ++index) {
    auto d = base::decode_next(text, at);
    at += d.len;
    // The emergency stop is checked before characters 0, 16, 32 and so on, not before each one, so
    // up to 16 characters can follow a stop.
    if (index % 16 == 0)
      if (auto r = emergency_stop_check(); !r) return r;
    if (auto r = backends_.input->type_char(d.ch); !r) {
      // A failed character lets go of every held input before the error is returned.
      release_everything();
      return r;
    }
    pause(config_.input_pause);
  }
  return {};
}

qm::base::Result<void> DesktopServer::press_key(const action::Key& key) {
  backends_.input->refresh_keymap();
  // Every failure after the stop check goes through release_everything, so no modifier or key is
  // left down between repetitions.
  auto failed = [&](qm::base::Result<void> r) {
    release_everything();
    return r;
  };
  // Each repetition is a full chord: stop check, modifiers down, key down, pause, key up,
  // modifiers up in reverse, pause. A repeat of 0 sends nothing.
  for (std::uint32_t n = 0; n < key.repeat; ++n) {
    if (auto r = emergency_stop_check(); !r) return r;
    std::size_t pressed = 0;
    if (auto r = press_modifiers(key.modifiers, pressed); !r) return failed(r);
    if (auto r = backends_.input->key(key.keysym, true); !r) return failed(r);
    pause(config_.input_pause);
    if (auto r = backends_.input->key(key.keysym, false); !r) return failed(r);
    if (auto r = release_modifiers(key.modifiers, pressed); !r) return failed(r);
    pause(config_.input_pause);
  }
  return {};
}

qm::base::Result<void> DesktopServer::hold_key(const action::HoldKey& hold) {
  // The main key is appended after the modifiers, so one list serves both for pressing and for
  // release_modifiers. On release, the main key goes up first and then the modifiers in reverse.
  std::vector<std::uint32_t> keys = hold.modifiers;
  keys.push_back(hold.keysym);
  std::size_t pressed = 0;
  qm::base::Result<void> result;
  for (std::uint32_t k : keys) {
    result = backends_.input->key(k, true);
    // On a failed press the hold is skipped, but the keys counted in pressed are still released
    // below.
    if (!result) break;
    ++pressed;
    pause(config_.input_pause);
  }
  // The hold is a wait that watches the emergency stop, so a stop ends it early; the release still
  // runs after it.
  if (result) result = wait_watching_stop(std::chrono::duration<double>(hold.seconds));
  return first_failure(std::move(result), release_modifiers(keys, pressed));
}

qm::base::Result<Performed> DesktopServer::screenshot_reply(bool grid, std::uint32_t seq) {
  auto taken = take_screenshot();
  if (!taken) return fail(taken.error());
  // shot describes the display, while picture is what the model sees, and the two can differ in
  // size.
  auto& [shot, picture] = *taken;
  std::optional<std::string> thumb;
  // The log thumbnail is saved before the grid is drawn, so the log keeps the plain picture.
  if (log_) thumb = log_->save_thumb(seq, picture);
  if (grid) draw_grid(picture, 100);
  std::string text = fmt::format("screenshot {}x{}", picture.width, picture.height);
  // When the picture's size differs from the display's, the reply says so, because the model's
  // coordinates are in picture pixels.
  if (shot->image->width != picture.width || shot->image->height != picture.height)
    text += fmt::format(" (the display is {}x{}; coordinates are in this picture's pixels)", shot->image->width,
                        shot->image->height);
  auto png = encode_png(picture);
  if (!png) return fail(png.error());
  return Performed{{ToolContent::png(std::move(*png)), ToolContent::text(std::move(text))}, std::move(thumb)};
}

qm::base::Result<Performed> DesktopServer::zoom_reply(const Region& region, std::uint32_t seq) {
  ShotHandle shot = last_screenshot();
  // Zoom needs an earlier screenshot to convert the region from picture pixels, but the pixels
  // themselves come from a fresh capture.
  if (!shot) return fail(std::string(kScreenshotFirst));
  auto captured = backends_.capture->capture_shared();
  if (!captured) return fail(captured.error());
  // Both corners are mapped through the last screenshot's scaling, so the region covers what the
  // model pointed at in its picture.
  const Point64 a = picture_to_capture(*shot, region.x0, region.y0);
  const Point64 b = picture_to_capture(*shot, region.x1, region.y1);
  auto crop = crop_image(**captured, a.x, a.y, b.x, b.y);
  if (!crop) return fail("the region is empty or outside the screen");
  const double edge = static_cast<double>(config_.max_edge);
  // f0 scales the crop's longer side to max_edge, clamped to 0.05..4 and guarded against a zero
  // side. With a max_edge of 1280, a 320x200 crop gets 4.0 and a 3200x100 crop gets 0.4.
  const double f0 = std::clamp(edge / std::max<double>(std::max(crop->width, crop->height), 1), 0.05, 4.0);
  // side applies f0 to one dimension and saturates the result to the uint32 range.
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::clamp(static_cast<double>(v) * f0, 0.0, 4294967295.0));
  };
  const double g = fit_scale(side(crop->width), side(crop->height), config_.max_edge).factor;
  // factor is the smaller of f0 and f0 times the factor fit_scale reports for the scaled size, so
  // the second fit can only shrink further. A NaN falls back to f0.
  double factor = std::min(g * f0, f0);
  if (std::isnan(factor)) factor = f0;
  Image zoomed = scale_image(*crop, factor);
  std::optional<std::string> thumb;
  if (log_) thumb = log_->save_thumb(seq, zoomed);
  auto png = encode_png(zoomed);
  if (!png) return fail(png.error());
  return Performed{{ToolContent::png(std::move(*png))}, std::move(thumb)};
}

qm::base::Result<std::string> DesktopServer::windows_reply() {
  auto shot = last_screenshot_or_take();
  // A missing screenshot is not an error here; window_lines then gets a null shot.
  const LastShot* at = shot ? shot->get() : nullptr;
  auto listed = backends_.windows->list();
  // The backend's window list is preferred. When it fails or is empty, the list from the worker is
  // tried.
  if (listed && !listed->empty()) return window_lines(*listed, at);
  auto known = windows_on_worker();
  if (known && *known && !(*known)->empty()) return window_lines(**known, at);
  // Both sources came up empty. If the backend answered, that is reported as text rather than as a
  // failure; otherwise the backend's error is returned.
  if (listed)
    return std::string(
        "no windows found (the desktop shows no window list and the accessibility bus has no application windows)");
  return fail(listed.error());
}

qm::base::Result<std::string> DesktopServer::ocr_reply(const std::optional<Region>& region) {
  // OCR availability is checked first, so a missing engine is reported before the need for a
  // screenshot.
  if (auto r = backends_.ocr->check(); !r) return fail(r.error());
  ShotHandle shot = last_screenshot();
  if (!shot) return fail(std::string(kScreenshotFirst));
  auto cropped = crop_region(region, *shot);
  if (!cropped) return fail(cropped.error());
  auto words = backends_.ocr->recognize(*cropped->image);
  if (!words) return fail(words.error());
  // The crop's origin is passed along so that word boxes found in the crop are placed back on the
  // full capture.
  return text_lines(*words, *shot, cropped->origin_x, cropped->origin_y);
}

qm::base::Result<std::string> DesktopServer::ocr_find_reply(const std::string& text) {
  if (auto r = backends_.ocr->check(); !r) return fail(r.error());
  ShotHandle shot = last_screenshot();
  if (!shot) return fail(std::string(kScreenshotFirst));
  // ocr_find always reads the whole screen, since it takes no region.
  auto cropped = crop_region(std::nullopt, *shot);
  if (!cropped) return fail(cropped.error());
  auto words = backends_.ocr->recognize(*cropped->image);
  if (!words) return fail(words.error());
  auto found = find_phrase(*words, text);
  if (!found) return fmt::format("\"{}\" was not found on the screen", text);
  // The answer is the centre of the found box, shifted by the crop origin and converted to picture
  // pixels. For example, a box at x 40 with width 20 and origin 0 gives 50 before conversion.
  const Point at = capture_to_picture(*shot, std::int64_t{found->x} + found->width / 2 + cropped->origin_x,
                                      std::int64_t{found->y} + found->height / 2 + cropped->origin_y);
  return fmt::format("found \"{}\" at [{}, {}]", text, at.x, at.y);
}

std::string DesktopServer::a11y_status_reply() {
  const A11yBusStatus status = backends_.a11y->status();
  auto setting = backends_.a11y_setting->get(std::string(kA11ySchema), std::string(kA11yKey));
  // A failed read of the setting shows as unknown with its error, instead of failing the whole
  // status.
  const std::string value = setting ? *setting : "unknown (" + setting.error() + ")";
  proto::Object out;
  out.insert_or_assign("accessibility_bus", status.bus_answers);
  // Values the bus did not report become JSON null rather than being left out.
  out.insert_or_assign("is_enabled", status.is_enabled ? proto::Value(*status.is_enabled) : proto::Value());
  out.insert_or_assign("applications", status.applications ? proto::Value(*status.applications) : proto::Value());
  out.insert_or_assign("toolkit_accessibility_setting", value);
  out.insert_or_assign("detail", status.detail);
  return proto::to_pretty_json(proto::Value(std::move(out)));
}

qm::base::Result<std::string> DesktopServer::a11y_enable_reply() {
  const std::string schema(kA11ySchema), key(kA11yKey);
  auto old = backends_.a11y_setting->get(schema, key);
  // The old value goes into the reply's undo command. An unreadable old value does not stop the
  // change.
  const std::string was = old ? *old : "unknown";
  if (auto r = backends_.a11y_setting->set(schema, key, "true"); !r) return fail(r.error());
  return fmt::format(
      "toolkit-accessibility was {0}; it is now true. Applications that were already running may need a restart "
      "before they show a tree. To undo: gsettings set org.gnome.desktop.interface toolkit-accessibility {0}",
      was);
}

qm::base::Result<Performed> DesktopServer::perform(const DesktopAction& action, proto::ActionClass action_class,
                                                   std::uint32_t seq) {
  // Observe actions skip the emergency stop check, so looking still works while input is stopped.
  if (action_class != proto::ActionClass::observe)
    if (auto r = emergency_stop_check(); !r) return fail(r.error());
  auto ok_or = [](qm::base::Result<void> r) -> qm::base::Result<Performed> {
    if (!r) return fail(r.error());
    return text_only("OK");
  };
  auto text_or = [](qm::base::Result<std::string> r) -> qm::base::Result<Performed> {
    if (!r) return fail(r.error());
    return text_only(std::move(*r));
  };
  // Click and drag let go of everything when they fail half way.
  auto released_on_failure = [&](qm::base::Result<void> r) {
    if (!r) release_everything();
    return ok_or(std::move(r));
  };

  // Dispatches on the action's type at compile time. The final branch's static_assert turns any
  // alternative without its own branch into a build error, so every action kind must be handled
  // here.
  return std::visit(
      [&](const auto& a) -> qm::base::Result<Performed> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Screenshot>) {
          return screenshot_reply(a.grid, seq);
        } else if constexpr (std::is_same_v<A, action::Zoom>) {
          return zoom_reply(a.region, seq);
        } else if constexpr (std::is_same_v<A, action::Click>) {
          return released_on_failure(click_with_modifiers(a));
        } else if constexpr (std::is_same_v<A, action::Drag>) {
          return released_on_failure(drag_with_modifiers(a));
        } else if constexpr (std::is_same_v<A, action::MouseMove>) {
          return ok_or(move_pointer_to(a.point));
        } else if constexpr (std::is_same_v<A, action::MouseDown> || std::is_same_v<A, action::MouseUp>) {
          constexpr bool down = std::is_same_v<A, action::MouseDown>;
          auto r = backends_.input->button(MouseButton::left, down);
          // The button state is recorded only when the backend accepted the press or release.
          if (r) set_left_button(down);
          return ok_or(std::move(r));
        } else if constexpr (std::is_same_v<A, action::CursorPosition>) {
          auto pointer = backends_.input->pointer_position();
          if (!pointer) return fail(pointer.error());
          Point at = *pointer;
          {
            // Under shot_mu_, the position is converted to picture pixels when a screenshot
            // exists. Without one, the raw screen position is returned.
            base::OrderedLock lock(shot_mu_);
            if (shot_) at = screen_to_picture(*shot_, pointer->x, pointer->y);
          }
          return text_only(fmt::format("[{}, {}]", at.x, at.y));
        } else if constexpr (std::is_same_v<A, action::Scroll>) {
          return ok_or(scroll_with_modifiers(a));
        } else if constexpr (std::is_same_v<A, action::Type>) {
          return ok_or(type_text(a.text));
        } else if constexpr (std::is_same_v<A, action::Key>) {
          return ok_or(press_key(a));
        } else if constexpr (std::is_same_v<A, action::HoldKey>) {
          return ok_or(hold_key(a));
        } else if constexpr (std::is_same_v<A, action::Wait>) {
          return ok_or(wait_watching_stop(std::chrono::duration<double>(a.seconds)));
        } else if constexpr (std::is_same_v<A, action::A11yTree> || std::is_same_v<A, action::A11yFind>) {
          constexpr bool tree = std::is_same_v<A, action::A11yTree>;
          // A screenshot is taken or reused first and passed to element_listing with the nodes.
          auto shot = last_screenshot_or_take();
          if (!shot) return fail(shot.error());
          std::optional<qm::base::Result<std::vector<A11yNode>>> found;
          if constexpr (tree)
            found = tree_on_worker(a.query);
          else
            found = find_on_worker(a.query);
          // An empty optional means the worker gave no answer in time, which is reported as too
          // slow. An inner error is the query's own failure.
          if (!found)
            return fail(tree ? "the accessibility tree took too long (an application is not answering)"
                             : "the search took too long (an application is not answering)");
          if (!*found) return fail(found->error());
          // Only a search with no match gets this short reply; an empty tree still goes through
          // element_listing.
          if (!tree && (*found)->empty()) return text_only("no element matches");
          return text_only(element_listing(**found, **shot, tree));
        } else if constexpr (std::is_same_v<A, action::A11yAction>) {
          auto done = action_on_worker(a.element, a.action);
          // An empty optional means no answer from the worker. Otherwise, the inner result carries
          // the action's outcome text or its error.
          if (!done) return fail("the application did not answer");
          if (!*done) return fail(done->error());
          return text_only("OK: " + **done);
        } else if constexpr (std::is_same_v<A, action::WindowsList>) {
          return text_or(windows_reply());
        } else if constexpr (std::is_same_v<A, action::WindowFocus>) {
          return ok_or(backends_.windows->focus(a.id));
        } else if constexpr (std::is_same_v<A, action::Ocr>) {
          return text_or(ocr_reply(a.region));
        } else if constexpr (std::is_same_v<A, action::OcrFind>) {
          return text_or(ocr_find_reply(a.text));
        } else if constexpr (std::is_same_v<A, action::Launch>) {
          auto pid = launch_program(a.command, a.args);
          if (!pid) return fail(pid.error());
          return text_only(fmt::format("started {} (pid {}) with accessibility switched on for it", a.command, *pid));
        } else if constexpr (std::is_same_v<A, action::A11yStatus>) {
          return text_only(a11y_status_reply());
        } else if constexpr (std::is_same_v<A, action::A11yEnable>) {
          return text_or(a11y_enable_reply());
        } else {
          static_assert(std::is_same_v<A, action::Speak>);
          // With speech off, the call still succeeds and the reply says nothing was said.
          if (!config_.speech_on)
            return text_only(
                "spoken replies are off (Quellmark settings: agents.speak = true turns them on); nothing was said");
          auto spoken = backends_.speech->speak(a.text);
          // A failed speech call is reported in the reply text rather than as an error.
          return text_only(spoken ? "spoken with " + *spoken : "not spoken: " + spoken.error());
        }
      },
      action);
}

}  // namespace qm::desktop
