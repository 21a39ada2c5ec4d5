// The X11 connection record and input through XTEST.

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "qm-base/worker_query.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "qm-desktop/backend/x11_reply.hpp"

namespace qm::desktop {

using qm::base::fail;
using qm::base::Result;

namespace x11_detail {

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the server lacks an extension a request needed";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a descriptor failed";
    default: return fmt::format("the connection failed (code {})", code);
  }
}

std::string request_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      nullptr,     "BadRequest",  "BadValue",  "BadWindow",     "BadPixmap",   "BadAtom",
      "BadCursor", "BadFont",     "BadMatch",  "BadDrawable",   "BadAccess",   "BadAlloc",
      "BadColor",  "BadGC",       "BadIDChoice", "BadName",     "BadLength",   "BadImplementation"};
  if (error.error_code > 0 && error.error_code < std::size(kNames))
    return fmt::format("the server refused it ({})", kNames[error.error_code]);
  return fmt::format("the server refused it (error {})", error.error_code);
}

std::string send_failure(xcb_connection_t* conn) {
  int code = xcb_connection_has_error(conn);
  return code ? connection_error_text(code) : "the request could not be sent";
}

Result<void*> wait_reply(xcb_connection_t* conn, unsigned int sequence, qm::base::Deadline deadline) {
  if (xcb_flush(conn) <= 0) return fail(send_failure(conn));
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error)) {
      if (reply) return reply;
      if (error) {
        auto text = request_error_text(*error);
        std::free(error);
        return fail(std::move(text));
      }
      return fail(send_failure(conn));
    }
    if (deadline.expired()) {
      xcb_discard_reply(conn, sequence);
      return fail("the X server did not answer in time");
    }
    // Short slices: another thread may be reading our reply off the socket for us.
    pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&pfd, 1, std::min(deadline.poll_ms(), 5));
  }
}

Result<void> checked_result(xcb_connection_t* conn, xcb_void_cookie_t cookie, std::uint8_t* refusal) {
  if (refusal) *refusal = 0;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  // The round trip that followed the request has completed, so this does not wait.
  if (!xcb_poll_for_reply(conn, cookie.sequence, &reply, &error)) {
    xcb_generic_error_t* late = xcb_request_check(conn, cookie);
    error = late;
  }
  std::free(reply);
  if (error) {
    auto text = request_error_text(*error);
    if (refusal) *refusal = error->error_code;
    std::free(error);
    return fail(std::move(text));
  }
  if (int code = xcb_connection_has_error(conn)) return fail(connection_error_text(code));
  return {};
}

}  // namespace x11_detail

using namespace x11_detail;

namespace {

constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kIsoLevel3Shift = 0xfe03;

std::string step_failure(std::string_view step, std::string_view cause) { return fmt::format("x11 {}: {}", step, cause); }

}  // namespace

Result<std::shared_ptr<X11>> X11::connect(std::optional<std::string> display_name) {
  if (display_name) return open(*display_name, *display_name);
  const char* env = std::getenv("DISPLAY");
  return connect_default(env ? std::optional<std::string>(env) : std::nullopt);
}

Result<std::shared_ptr<X11>> X11::connect_default(std::optional<std::string> display_variable) {
  if (!display_variable || display_variable->empty())
    return fail("cannot connect to the X server ($DISPLAY): DISPLAY is not set");
  return open(*display_variable, "$DISPLAY");
}

Result<std::shared_ptr<X11>> X11::open(const std::string& display, const std::string& shown) {
  // A connection that comes after the limit is closed as the late answer is dropped.
  auto opened = qm::base::answer_within<Result<std::shared_ptr<X11>>>(
      "qm-x11-connect", kConnectLimit, [display, shown] { return open_unbounded(display, shown); });
  if (!opened) return fail(fmt::format("cannot connect to the X server ({}): the X server did not answer in time", shown));
  return std::move(*opened);
}

Result<std::shared_ptr<X11>> X11::open_unbounded(const std::string& display, const std::string& shown) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen_number);
  std::shared_ptr<X11> x11(new X11());
  x11->conn_ = conn;  // disconnected by the destructor, also when opening fails below
  if (int code = xcb_connection_has_error(conn))
    return fail(fmt::format("cannot connect to the X server ({}): {}", shown, connection_error_text(code)));
  x11->display_ = display;

  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem <= 0)
    return fail(fmt::format("cannot connect to the X server ({}): {}", shown,
                            connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
  const xcb_screen_t* screen = screens.data;
  x11->root_ = screen->root;
  x11->width_ = screen->width_in_pixels;
  x11->height_ = screen->height_in_pixels;
  x11->min_keycode_ = setup->min_keycode;
  x11->max_keycode_ = setup->max_keycode;

  X11PixelLayout layout;
  layout.bits_per_pixel = 32;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == screen->root_depth) {
      layout.bits_per_pixel = formats.data->bits_per_pixel;
      layout.scanline_pad = formats.data->scanline_pad;
      break;
    }
  }
  layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual) {
        layout.red_mask = visuals.data->red_mask;
        layout.green_mask = visuals.data->green_mask;
        layout.blue_mask = visuals.data->blue_mask;
      }
    }
  }
  x11->layout_ = layout;

  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto mapping = reply_of<xcb_get_keyboard_mapping_reply_t>(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count).sequence);
  if (!mapping) return fail(step_failure("keyboard mapping", mapping.error()));
  const auto* syms = xcb_get_keyboard_mapping_keysyms(mapping->get());
  {
    base::OrderedLock lock(x11->keymap_mu_);
    x11->keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping->get()));
    x11->keysyms_per_keycode_ = std::max<std::uint8_t>((*mapping)->keysyms_per_keycode, 1);
  }

  // Sending an XTEST request to a server without the extension would close the connection, so
  // its presence is asked first. MIT-SHM's answer is fetched alongside, within this time limit,
  // for the capture to read later without a wait.
  xcb_prefetch_extension_data(conn, &xcb_shm_id);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
  if (int code = xcb_connection_has_error(conn)) return fail(step_failure("XTEST", connection_error_text(code)));
  if (ext == nullptr || !ext->present)
    return fail("the X server has no XTEST extension, so nothing can be typed or clicked: the server does not offer it");
  auto version = reply_of<xcb_test_get_version_reply_t>(conn, xcb_test_get_version(conn, 2, 2).sequence);
  if (!version) {
    if (xcb_connection_has_error(conn)) return fail(step_failure("XTEST", version.error()));
    return fail(fmt::format("the X server has no XTEST extension, so nothing can be typed or clicked: {}", version.error()));
  }
  (void)xcb_get_extension_data(conn, &xcb_shm_id);
  return x11;
}

X11::~X11() {
  if (conn_) xcb_disconnect(conn_);
}

std::vector<std::uint8_t> X11::held_keys() const {
  base::OrderedLock lock(held_keys_mu_);
  return held_keys_;
}

std::vector<std::uint8_t> X11::held_buttons() const {
  base::OrderedLock lock(held_buttons_mu_);
  return held_buttons_;
}

qm::base::Result<void> x11_fake_input(X11& x11, std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  auto* conn = x11.connection();
  auto cookie = xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, x11.root(), x, y, 0);
  if (cookie.sequence == 0 || xcb_connection_has_error(conn)) return fail(step_failure("xtest", send_failure(conn)));
  if (xcb_flush(conn) <= 0) return fail(step_failure("flush", send_failure(conn)));
  return {};
}

qm::base::Result<void> x11_flush(X11& x11) {
  auto* conn = x11.connection();
  if (xcb_flush(conn) <= 0) return fail(step_failure("flush", send_failure(conn)));
  auto focus = reply_of<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence);
  if (!focus) return fail(step_failure("sync", focus.error()));
  // Nothing here reads events, yet every client gets MappingNotify for each borrowed key and the
  // errors of unchecked requests: drop them so the queue cannot grow over a long run.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn)) std::free(event);
  return {};
}

qm::base::Result<void> x11_key_event(X11& x11, std::uint8_t keycode, bool pressed) {
  if (auto sent = x11_fake_input(x11, pressed ? kX11KeyPress : kX11KeyRelease, keycode, 0, 0); !sent) return sent;
  base::OrderedLock lock(x11.held_keys_mu_);
  auto& held = x11.held_keys_;
  if (pressed) {
    held.push_back(keycode);
  } else if (auto it = std::find(held.rbegin(), held.rend(), keycode); it != held.rend()) {
    held.erase(std::next(it).base());
  }
  return {};
}

std::optional<std::pair<std::uint8_t, int>> x11_keycode_for(X11& x11, std::uint32_t keysym) {
  base::OrderedLock lock(x11.keymap_mu_);
  const std::size_t per = x11.keysyms_per_keycode_;
  const std::size_t rows = x11.keysyms_.size() / per;
  for (std::size_t row = 0; row < rows; ++row) {
    for (int column : {0, 1, 4, 5}) {
      if (static_cast<std::size_t>(column) >= per) continue;
      if (x11.keysyms_[row * per + static_cast<std::size_t>(column)] == keysym)
        return std::pair{static_cast<std::uint8_t>(x11.min_keycode_ + row), column};
    }
  }
  return std::nullopt;
}

void x11_reload_keymap(X11& x11) {
  auto* conn = x11.connection();
  // The whole range the server announced: a count past its maximum keycode is refused.
  auto count = static_cast<std::uint8_t>(x11.max_keycode_ - x11.min_keycode_ + 1);
  auto mapping = reply_of<xcb_get_keyboard_mapping_reply_t>(
      conn, xcb_get_keyboard_mapping(conn, x11.min_keycode_, count).sequence);
  if (!mapping) return;
  const auto* syms = xcb_get_keyboard_mapping_keysyms(mapping->get());
  std::vector<std::uint32_t> keysyms(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping->get()));
  base::OrderedLock lock(x11.keymap_mu_);
  x11.keysyms_ = std::move(keysyms);
  x11.keysyms_per_keycode_ = std::max<std::uint8_t>((*mapping)->keysyms_per_keycode, 1);
}

qm::base::Result<void> x11_borrow_key(X11& x11, std::uint8_t keycode, std::uint32_t keysym) {
  std::uint8_t per = 1;
  {
    base::OrderedLock lock(x11.keymap_mu_);
    per = x11.keysyms_per_keycode_;
  }
  std::vector<std::uint32_t> row(per, keysym);
  auto* conn = x11.connection();
  auto cookie = xcb_change_keyboard_mapping(conn, 1, keycode, per, row.data());
  if (cookie.sequence == 0 || xcb_connection_has_error(conn)) return fail(step_failure("remap", send_failure(conn)));
  if (auto flushed = x11_flush(x11); !flushed) return flushed;
  base::OrderedLock lock(x11.keymap_mu_);
  auto index = static_cast<std::size_t>(static_cast<std::uint8_t>(keycode - x11.min_keycode_)) * x11.keysyms_per_keycode_;
  if (x11.keysyms_per_keycode_ == per && index + per <= x11.keysyms_.size())
    std::copy(row.begin(), row.end(), x11.keysyms_.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

std::vector<std::uint8_t> x11_modifier_keycodes(X11& x11, bool shift, bool level3) {
  std::vector<std::uint8_t> out;
  if (shift)
    if (auto found = x11_keycode_for(x11, kShiftL)) out.push_back(found->first);
  if (level3)
    if (auto found = x11_keycode_for(x11, kIsoLevel3Shift)) out.push_back(found->first);
  return out;
}

std::uint32_t x11_char_keysym(char32_t c) noexcept {
  auto cp = static_cast<std::uint32_t>(c);
  if (cp == 0x09) return 0xff09;
  if (cp == 0x0a || cp == 0x0d) return 0xff0d;
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x1000000 + cp;
}

std::optional<std::uint32_t> x11_legacy_keysym(char32_t c) noexcept {
  switch (static_cast<std::uint32_t>(c)) {
    case 0x2013: return 0x0aaa;
    case 0x2014: return 0x0aa9;
    case 0x2018: return 0x0ad0;
    case 0x2019: return 0x0ad1;
    case 0x201c: return 0x0ad2;
    case 0x201d: return 0x0ad3;
    case 0x2026: return 0x0aae;
    case 0x20ac: return 0x20ac;
    default: return std::nullopt;
  }
}

namespace {

bool needs_shift(int column) { return column == 1 || column == 5; }
bool needs_level3(int column) { return column == 4 || column == 5; }

}  // namespace

qm::base::Result<void> X11Input::move_to(std::int32_t x, std::int32_t y) {
  auto cx = static_cast<std::int16_t>(std::clamp(x, 0, 32767));
  auto cy = static_cast<std::int16_t>(std::clamp(y, 0, 32767));
  if (auto sent = x11_fake_input(*x11_, kX11Motion, 0, cx, cy); !sent) return sent;
  return x11_flush(*x11_);
}

qm::base::Result<void> X11Input::button(MouseButton which, bool down) {
  std::uint8_t number = which == MouseButton::left ? 1 : which == MouseButton::middle ? 2 : 3;
  if (auto sent = x11_fake_input(*x11_, down ? kX11ButtonPress : kX11ButtonRelease, number, 0, 0); !sent) return sent;
  {
    base::OrderedLock lock(x11_->held_buttons_mu_);
    auto& held = x11_->held_buttons_;
    if (down)
      held.push_back(number);
    else
      std::erase(held, number);
  }
  return x11_flush(*x11_);
}

qm::base::Result<void> X11Input::scroll(std::int32_t dx, std::int32_t dy) {
  std::vector<std::uint8_t> clicks;
  if (dy != 0) clicks.push_back(dy < 0 ? 4 : 5);
  if (dx != 0) clicks.push_back(dx < 0 ? 6 : 7);
  for (auto number : clicks) {
    if (auto sent = x11_fake_input(*x11_, kX11ButtonPress, number, 0, 0); !sent) return sent;
    if (auto sent = x11_fake_input(*x11_, kX11ButtonRelease, number, 0, 0); !sent) return sent;
  }
  return x11_flush(*x11_);
}

qm::base::Result<void> X11Input::key(std::uint32_t keysym, bool down) {
  auto found = x11_keycode_for(*x11_, keysym);
  if (!found) return fail(fmt::format("the keyboard layout has no key for keysym {:#x}", keysym));
  auto modifiers = x11_modifier_keycodes(*x11_, needs_shift(found->second), needs_level3(found->second));
  if (down) {
    for (auto modifier : modifiers)
      if (auto sent = x11_key_event(*x11_, modifier, true); !sent) return sent;
    if (auto sent = x11_key_event(*x11_, found->first, true); !sent) return sent;
  } else {
    if (auto sent = x11_key_event(*x11_, found->first, false); !sent) return sent;
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
      if (auto sent = x11_key_event(*x11_, *it, false); !sent) return sent;
  }
  return x11_flush(*x11_);
}

qm::base::Result<void> X11Input::type_char(char32_t c) {
  const std::uint32_t keysym = x11_char_keysym(c);
  auto found = x11_keycode_for(*x11_, keysym);
  if (!found)
    if (auto legacy = x11_legacy_keysym(c)) found = x11_keycode_for(*x11_, *legacy);
  qm::base::Result<void> result;
  if (found) {
    auto modifiers = x11_modifier_keycodes(*x11_, needs_shift(found->second), needs_level3(found->second));
    std::vector<std::uint8_t> pressed;
    for (auto modifier : modifiers) {
      result = x11_key_event(*x11_, modifier, true);
      if (!result) break;
      pressed.push_back(modifier);
    }
    if (result) {
      result = x11_key_event(*x11_, found->first, true);
      if (result) result = x11_key_event(*x11_, found->first, false);
    }
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)x11_key_event(*x11_, *it, false);
  } else {
    result = type_borrowed(c, keysym);
  }
  if (!result) return result;
  return x11_flush(*x11_);
}

qm::base::Result<void> X11Input::type_borrowed(char32_t c, std::uint32_t keysym) {
  X11& x11 = *x11_;
  base::OrderedLock borrow(x11.borrow_mu_);
  std::optional<std::uint8_t> spare;
  {
    base::OrderedLock lock(x11.keymap_mu_);
    const std::size_t per = x11.keysyms_per_keycode_;
    for (std::size_t row = x11.keysyms_.size() / per; row-- > 0;) {
      const auto first = x11.keysyms_.begin() + static_cast<std::ptrdiff_t>(row * per);
      if (std::all_of(first, first + static_cast<std::ptrdiff_t>(per), [](std::uint32_t s) { return s == 0; })) {
        spare = static_cast<std::uint8_t>(x11_->min_keycode_ + row);
        break;
      }
    }
  }
  if (!spare)
    return fail(fmt::format("the keyboard layout has no key for U+{:04x} and no spare key to borrow", static_cast<std::uint32_t>(c)));
  if (auto borrowed = x11_borrow_key(*x11_, *spare, keysym); !borrowed) return borrowed;
  const auto pause = std::chrono::milliseconds(borrow_pause_ms_);
  std::this_thread::sleep_for(pause);
  qm::base::Result<void> typed = x11_key_event(*x11_, *spare, true);
  if (typed) typed = x11_key_event(*x11_, *spare, false);
  (void)x11_flush(*x11_);
  std::this_thread::sleep_for(pause);
  qm::base::Result<void> restored = x11_borrow_key(*x11_, *spare, 0);
  if (!typed) return typed;
  return restored;
}

Result<Point> X11Input::pointer_position() {
  auto* conn = x11_->connection();
  auto reply = reply_of<xcb_query_pointer_reply_t>(conn, xcb_query_pointer(conn, x11_->root()).sequence);
  if (!reply) return fail(step_failure("query_pointer", reply.error()));
  return Point{(*reply)->root_x, (*reply)->root_y};
}

void X11Input::release_all() {
  std::vector<std::uint8_t> keys, buttons;
  {
    base::OrderedLock lock(x11_->held_keys_mu_);
    keys.swap(x11_->held_keys_);
  }
  {
    base::OrderedLock lock(x11_->held_buttons_mu_);
    buttons.swap(x11_->held_buttons_);
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) (void)x11_fake_input(*x11_, kX11KeyRelease, *it, 0, 0);
  for (auto number : buttons) (void)x11_fake_input(*x11_, kX11ButtonRelease, number, 0, 0);
  (void)x11_flush(*x11_);
}

}  // namespace qm::desktop
