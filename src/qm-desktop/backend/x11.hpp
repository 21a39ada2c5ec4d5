#pragma once
// The one X11 connection of a run: input through XTEST, capture with GetImage and the window
// queries, all over one shared `X11` record. The protocol client is libxcb, which may be used
// from several threads at once; the record's own state (keymap, held keys, held buttons) each
// has its own lock, and no lock but the borrow lock and a capture's segment lock is held across
// a request to the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/lock_order.hpp"
#include "qm-desktop/desktop.hpp"
#include "qm-desktop/kept_pictures.hpp"

struct xcb_connection_t;

namespace qm::desktop {

// How the server lays out the pixels of a ZPixmap image of the root window.
struct X11PixelLayout {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;  // bits; each row is padded to a multiple of it
  bool lsb_first = true;           // the image byte order
  std::uint32_t red_mask = 0xff0000, green_mask = 0x00ff00, blue_mask = 0x0000ff;
};

class X11 {
 public:
  // Opens the named display, or DISPLAY's when none is named.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<X11>> connect(std::optional<std::string> display_name = std::nullopt);
  // Opens the display that DISPLAY names, the variable read by the caller (nothing: unset); its
  // failures read as those of connect() without a name.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<X11>> connect_default(std::optional<std::string> display_variable);
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  xcb_connection_t* connection() const noexcept { return conn_; }
  const std::string& display() const noexcept { return display_; }
  std::uint32_t root() const noexcept { return root_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint8_t bits_per_pixel() const noexcept { return layout_.bits_per_pixel; }
  std::uint8_t min_keycode() const noexcept { return min_keycode_; }
  std::uint8_t max_keycode() const noexcept { return max_keycode_; }
  const X11PixelLayout& layout() const noexcept { return layout_; }

  std::vector<std::uint8_t> held_keys() const;
  std::vector<std::uint8_t> held_buttons() const;

 private:
  X11() = default;
  // Opens on a worker thread and waits at most kConnectLimit: xcb's connect and its set-up
  // exchange have no time limit of their own, so a stopped server would hold the caller for ever.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<X11>> open(const std::string& display,
                                                                   const std::string& shown);
  [[nodiscard]] static qm::base::Result<std::shared_ptr<X11>> open_unbounded(const std::string& display,
                                                                             const std::string& shown);
  friend qm::base::Result<void> x11_key_event(X11&, std::uint8_t, bool);
  friend std::optional<std::pair<std::uint8_t, int>> x11_keycode_for(X11&, std::uint32_t);
  friend void x11_reload_keymap(X11&);
  friend qm::base::Result<void> x11_borrow_key(X11&, std::uint8_t, std::uint32_t);
  friend class X11Input;

  xcb_connection_t* conn_ = nullptr;
  std::string display_;
  std::uint32_t root_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint8_t min_keycode_ = 8, max_keycode_ = 255;
  X11PixelLayout layout_;

  mutable base::OrderedMutex keymap_mu_{base::LockRank::desktop_x11_keymap, "X11 keymap"};
  std::uint8_t keysyms_per_keycode_ QM_GUARDED_BY(keymap_mu_) = 1;
  std::vector<std::uint32_t> keysyms_ QM_GUARDED_BY(keymap_mu_);

  mutable base::OrderedMutex held_keys_mu_{base::LockRank::desktop_held_input, "X11 held keys"};
  std::vector<std::uint8_t> held_keys_ QM_GUARDED_BY(held_keys_mu_);
  mutable base::OrderedMutex held_buttons_mu_{base::LockRank::desktop_held_input, "X11 held buttons"};
  std::vector<std::uint8_t> held_buttons_ QM_GUARDED_BY(held_buttons_mu_);

  // Held from the search for a spare keycode to the remap that gives it back, so that two
  // characters typed at once never share one borrowed key.
  base::OrderedMutex borrow_mu_{base::LockRank::desktop_x11_borrow, "X11 key borrow"};
};

// XTEST FakeInput types.
inline constexpr std::uint8_t kX11KeyPress = 2, kX11KeyRelease = 3, kX11ButtonPress = 4, kX11ButtonRelease = 5,
                              kX11Motion = 6;

// One FakeInput, then the output flushed; the server's answer is not awaited.
[[nodiscard]] qm::base::Result<void> x11_fake_input(X11& x11, std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y);
// Flushes, then a GetInputFocus round trip: the server has carried out everything sent before.
[[nodiscard]] qm::base::Result<void> x11_flush(X11& x11);
// A key press or release, recorded in held_keys once sent.
[[nodiscard]] qm::base::Result<void> x11_key_event(X11& x11, std::uint8_t keycode, bool pressed);
// The first keycode and column (0, 1, 4 or 5, in that order per row) holding the keysym.
[[nodiscard]] std::optional<std::pair<std::uint8_t, int>> x11_keycode_for(X11& x11, std::uint32_t keysym);
// Reads the server's keyboard mapping again; a refused read keeps the old one.
void x11_reload_keymap(X11& x11);
// Maps every column of the keycode to the keysym (0: NoSymbol again).
[[nodiscard]] qm::base::Result<void> x11_borrow_key(X11& x11, std::uint8_t keycode, std::uint32_t keysym);
// Shift_L then ISO_Level3_Shift, each when asked for and present in the layout.
[[nodiscard]] std::vector<std::uint8_t> x11_modifier_keycodes(X11& x11, bool shift, bool level3);
// The keysym a character is typed with (before any legacy fallback).
[[nodiscard]] std::uint32_t x11_char_keysym(char32_t c) noexcept;
// The legacy keysym of a few typographic characters, for layouts that lack the Unicode one.
[[nodiscard]] std::optional<std::uint32_t> x11_legacy_keysym(char32_t c) noexcept;

class X11Input final : public InputBackend {
 public:
  explicit X11Input(std::shared_ptr<X11> x11) : x11_(std::move(x11)) {}
  std::string name() const override { return "x11 (XTEST)"; }
  [[nodiscard]] qm::base::Result<void> move_to(std::int32_t x, std::int32_t y) override;
  qm::base::Result<void> button(MouseButton button, bool down) override;
  [[nodiscard]] qm::base::Result<void> scroll(std::int32_t dx, std::int32_t dy) override;
  qm::base::Result<void> key(std::uint32_t keysym, bool down) override;
  [[nodiscard]] qm::base::Result<void> type_char(char32_t c) override;
  void refresh_keymap() override { x11_reload_keymap(*x11_); }
  [[nodiscard]] qm::base::Result<Point> pointer_position() override;
  std::optional<Size> input_size() override { return std::nullopt; }
  void release_all() override;

  // The pause around a borrowed key, so that clients read the new mapping before the key.
  void set_borrow_pause_ms(int ms) noexcept { borrow_pause_ms_ = ms; }

 private:
  [[nodiscard]] qm::base::Result<void> type_borrowed(char32_t c, std::uint32_t keysym);
  std::shared_ptr<X11> x11_;
  int borrow_pause_ms_ = 15;
};

// How a capture reads the screen. With `automatic` it reads through a shared memory segment
// when the server offers MIT-SHM with descriptor passing on a local socket, else (and when the
// segment fails) with one GetImage of the whole screen; `get_image` never tries the segment.
enum class X11CaptureMode { automatic, get_image };

class X11Capture final : public ScreenCapture {
 public:
  explicit X11Capture(std::shared_ptr<X11> x11, X11CaptureMode mode = X11CaptureMode::automatic);
  ~X11Capture() override;
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;
  std::string name() const override { return "x11"; }
  [[nodiscard]] qm::base::Result<Image> capture() override;
  // Into a kept picture that no one else holds: a capture after the first allocates nothing and,
  // after a fork of this process, takes no copy-on-write fault per page.
  [[nodiscard]] qm::base::Result<SharedImage> capture_shared() override;
  // The same into the caller's picture, whose buffer is reused when it already has the screen's
  // size: a caller that captures again and again copies in place and allocates nothing. A 32-bit
  // screen is kept in the server's B G R X order, a 24-bit one converted to RGBA (the picture's
  // `order` says which). On a failure the picture's contents are unspecified.
  [[nodiscard]] qm::base::Result<void> capture_into(Image& picture);
  // Whether the last capture that succeeded read the shared memory segment.
  bool last_used_shared_memory() const;

  struct Segment;

 private:
  [[nodiscard]] qm::base::Result<void> capture_with_get_image(Image& picture);
  // Nothing when the segment cannot be used (the caller then reads with GetImage).
  [[nodiscard]] std::optional<qm::base::Result<void>> capture_with_segment(Image& picture) QM_REQUIRES(mu_);

  std::shared_ptr<X11> x11_;
  const X11CaptureMode mode_;
  KeptPictures kept_;
  // One capture at a time reads the segment, which the server writes.
  mutable base::OrderedMutex mu_{base::LockRank::desktop_x11_capture, "X11 capture segment"};
  std::unique_ptr<Segment> segment_ QM_GUARDED_BY(mu_);
  bool segment_refused_ QM_GUARDED_BY(mu_) = false;
  bool last_shared_ QM_GUARDED_BY(mu_) = false;
};

// Rows of a ZPixmap image into a picture's pixels, `out` (width × rows × 4 bytes); each row of
// `data` starts at a multiple of the padded row length. 32-bit rows are copied as the server wrote
// them (blue, green, red and the spare byte), 24-bit ones converted to RGBA; returns the order
// written. Fails when the layout is not one this program reads or the data is short. With
// `vectorised` false it takes the portable loop that processors without SSSE3 run.
[[nodiscard]] qm::base::Result<PixelOrder> x11_rows_to_picture(const X11PixelLayout& layout,
                                                               std::span<const std::uint8_t> data, std::uint32_t width,
                                                               std::uint32_t rows, std::span<std::uint8_t> out,
                                                               bool vectorised = true);

// Window queries. Reads that fail give a missing value, never an error.
[[nodiscard]] std::optional<std::uint32_t> x11_atom(X11& x11, std::string_view name);
[[nodiscard]] std::optional<std::string> x11_property(X11& x11, std::uint32_t window, std::uint32_t property, std::uint32_t type);
[[nodiscard]] std::optional<std::uint32_t> x11_active_window_id(X11& x11);
[[nodiscard]] std::uint32_t x11_top_level(X11& x11, std::uint32_t window);
[[nodiscard]] std::string x11_window_title(X11& x11, std::uint32_t window);
[[nodiscard]] std::string x11_wm_class(X11& x11, std::uint32_t window);
// The first non-empty piece of WM_CLASS bytes split at NUL.
[[nodiscard]] std::string x11_class_instance(std::string_view bytes);
[[nodiscard]] std::optional<ScreenRect> x11_window_rect(X11& x11, std::uint32_t window);
[[nodiscard]] std::vector<std::uint32_t> x11_u32_list(std::string_view bytes);
[[nodiscard]] std::vector<std::uint32_t> x11_keep_window(X11& x11, const std::vector<std::uint32_t>& windows);
[[nodiscard]] std::vector<WindowInfo> x11_window_info(X11& x11, std::optional<std::uint32_t> pid_atom,
                                                      std::optional<std::uint32_t> active,
                                                      const std::vector<std::uint32_t>& windows);
[[nodiscard]] std::vector<WindowInfo> x11_list_windows(X11& x11);
[[nodiscard]] std::optional<WindowInfo> x11_active_window(X11& x11);
// "x11:0x..." to the window id; nothing for any other text.
[[nodiscard]] std::optional<std::uint32_t> x11_parse_window_id(std::string_view id);
[[nodiscard]] qm::base::Result<void> x11_focus_window(X11& x11, std::string_view id);
[[nodiscard]] std::string x11_window_id_text(std::uint32_t window);

}  // namespace qm::desktop
