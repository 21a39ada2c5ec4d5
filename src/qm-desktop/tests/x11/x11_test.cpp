// The X11 backend against real X servers (Xvfb), a real toolkit (GTK 3), a real window manager
// (openbox) and real clients (xterm, xprop). One server per suite; CTest runs each suite as one
// process.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qm-desktop/backend/factory.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"
#include "timing.hpp"

// The window fixtures name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qm::desktop {
namespace {

using qm::testing::XClient;
using qm::testing::Xvfb;
using namespace std::chrono_literals;

// --- helpers over a raw connection of the test's own -------------------------------------------

std::vector<std::string> words_of(const std::string& line) {
  // Splitting on whitespace means repeated spaces produce no empty words.
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The centre uses integer division: x 10 and w 5 give cx 12.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// The GTK window: its announcements read up to "ready".
struct GtkWindow {
  // The running script, the window id it announced, and the centres it reported for its entry, its
  // button and its drawing area.
  XClient client;
  std::uint32_t window = 0;
  Geometry entry{}, button{}, area{};

  // Each line must arrive within 20 seconds. Six-word geometry lines fill the named part, and
  // "ready" with a hexadecimal id ends the wait. Without "ready" the failure is recorded and null
  // is returned, which the suites' SetUp then reports.
  static std::unique_ptr<GtkWindow> start(const Xvfb& server, const std::string& title = "qm gtk") {
    auto client = server.start_client({"/usr/bin/python3", qm::testing::gtk_window_script(), title}, true);
    if (!client) {
      ADD_FAILURE() << client.error();
      return nullptr;
    }
    auto gtk = std::unique_ptr<GtkWindow>(new GtkWindow{std::move(*client), 0, {}, {}, {}});
    while (auto line = gtk->client.read_line(20s)) {
      auto w = words_of(*line);
      if (w.size() == 6 && w[0] == "geometry") {
        Geometry g{std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5])};
        (w[1] == "entry" ? gtk->entry : w[1] == "button" ? gtk->button : gtk->area) = g;
      } else if (w.size() == 2 && w[0] == "ready") {
        gtk->window = static_cast<std::uint32_t>(std::stoul(w[1], nullptr, 16));
        return gtk;
      }
    }
    ADD_FAILURE() << "the GTK window did not come up (python3-gi, python3-gi-cairo, gir1.2-gtk-3.0)";
    return nullptr;
  }

  // Lines up to and including the answer of a command.
  std::string ask(const std::string& command, const std::string& answer_prefix) {
    client.write_line(command);
    auto line = client.wait_for(answer_prefix);
    return line ? *line : std::string("(no answer)");
  }

  // Every event line printed before the answer to "text" (a marker that all before it is read).
  std::vector<std::string> events_until_text(std::string* text = nullptr) {
    client.write_line("text");
    std::vector<std::string> events;
    while (auto line = client.read_line()) {
      if (line->starts_with("text ")) {
        if (text) *text = line->substr(5);
        return events;
      }
      events.push_back(*line);
    }
    ADD_FAILURE() << "the GTK window stopped answering";
    return events;
  }
};

// Asks the server directly, not X11's cached keymap, for one keycode's row; its length is the
// server's keysyms per keycode, and an empty row means the request failed. The reply is freed with
// free, as xcb requires.
std::vector<std::uint32_t> server_row(X11& x11, std::uint8_t keycode) {
  auto* conn = x11.connection();
  auto* reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, keycode, 1), nullptr);
  if (!reply) return {};
  const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
  std::vector<std::uint32_t> row(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
  return row;
}

// The keyboard mapping reply gives every keycode the same row width, so the lowest keycode's row
// stands for all of them.
std::uint8_t keysyms_per_keycode(X11& x11) { return static_cast<std::uint8_t>(server_row(x11, x11.min_keycode()).size()); }

// The row is padded with NoSymbol (0) to the full width, so an empty list clears the key. The
// flush makes the server apply it before the next step.
void set_row(X11& x11, std::uint8_t keycode, std::vector<std::uint32_t> row) {
  row.resize(keysyms_per_keycode(x11), 0);
  xcb_change_keyboard_mapping(x11.connection(), 1, keycode, static_cast<std::uint8_t>(row.size()), row.data());
  ASSERT_TRUE(x11_flush(x11));
}

// The highest keycodes whose rows are all NoSymbol on the server.
std::vector<std::uint8_t> spare_keycodes(X11& x11) {
  std::vector<std::uint8_t> spare;
  for (int kc = x11.max_keycode(); kc >= x11.min_keycode(); --kc) {
    auto row = server_row(x11, static_cast<std::uint8_t>(kc));
    if (std::all_of(row.begin(), row.end(), [](std::uint32_t s) { return s == 0; }))
      spare.push_back(static_cast<std::uint8_t>(kc));
  }
  return spare;
}

// A plain window made by the test, with the properties a case needs.
struct OwnWindow {
  // An empty string leaves that property unset.
  std::string wm_name, net_wm_name, wm_class;
  // Raw bytes, so a length other than four can be written as a pid.
  std::optional<std::string> pid_bytes;
  bool override_redirect = false;
  bool map = true;
};

// The atom is created if missing; 0 is returned when the server gives no reply.
std::uint32_t intern(X11& x11, const std::string& name) {
  auto* conn = x11.connection();
  auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  std::uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

// Makes a 120x80 window at 20,30 under the root. Each property is written in its given format with
// a length of bytes.size() / (format / 8) units; since every call here uses format 8, that is the
// byte count. The window is mapped unless map is false, and the flush lets the server see it
// before the caller goes on.
std::uint32_t make_window(X11& x11, const OwnWindow& wanted) {
  auto* conn = x11.connection();
  std::uint32_t id = xcb_generate_id(conn);
  std::uint32_t values[] = {wanted.override_redirect ? 1u : 0u};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, x11.root(), 20, 30, 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
  auto put = [&](std::uint32_t property, std::uint32_t type, std::uint8_t format, const std::string& bytes) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, id, property, type, format,
                        static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
  };
  if (!wanted.wm_name.empty()) put(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, wanted.wm_name);
  if (!wanted.net_wm_name.empty()) put(intern(x11, "_NET_WM_NAME"), intern(x11, "UTF8_STRING"), 8, wanted.net_wm_name);
  if (!wanted.wm_class.empty()) put(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wanted.wm_class);
  if (wanted.pid_bytes) put(intern(x11, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 8, *wanted.pid_bytes);
  if (wanted.map) xcb_map_window(conn, id);
  EXPECT_TRUE(x11_flush(x11));
  return id;
}

// Returns null after recording the failure, so callers test the pointer before using it.
std::shared_ptr<X11> open_on(const Xvfb& server) {
  auto x11 = X11::connect(server.display());
  if (!x11) ADD_FAILURE() << x11.error();
  return x11 ? *x11 : nullptr;
}

// One server per suite, with the suite's connection to it; the suite adds its clients.
class X11Suite : public ::testing::Test {
 protected:
  // The server and the connection are static, shared by every case of the suite; subclasses call
  // this from SetUpTestSuite.
  static void start_server() {
    auto server = Xvfb::start("1280x800x24");
    ASSERT_TRUE(server) << server.error();
    server_ = std::make_unique<Xvfb>(std::move(*server));
    x11_ = open_on(*server_);
  }
  static void stop_server() {
    // The connection is dropped before the server that it talks to.
    x11_.reset();
    server_.reset();
  }
  // Subclasses' SetUp asserts that x11_ is set before any case uses this.
  X11& x11() { return *x11_; }

  static inline std::unique_ptr<Xvfb> server_;
  static inline std::shared_ptr<X11> x11_;
};

// --- pure pieces --------------------------------------------------------------------------------

// A 32-bit screen's rows are kept as the server wrote them (the spare byte too) without the
// padding between rows; a 24-bit one's are converted to RGBA; what cannot be read fails.
TEST(X11Pieces, RowBytesIntoAPicture) {
  // The fields used here are bits per pixel, row padding in bits and whether bytes come least
  // significant first; the last case adds the red, green and blue masks.
  const X11PixelLayout padded24{24, 32, true};
  const X11PixelLayout packed32{32, 32, true};
  struct Case {
    const char* what;
    X11PixelLayout layout;
    std::vector<std::uint8_t> data;
    std::uint32_t width, rows;
    PixelOrder order;
    std::vector<std::uint8_t> pixels;
    std::string error;
  };
  // 32-bit rows are copied as they come, in bgrx order; 24-bit pixels are reversed into RGBA with
  // 255 alpha, so bytes 1, 2, 3 become 3, 2, 1, 255.
  const std::vector<Case> cases = {
      {"32 bits: blue, green, red, spare", packed32, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 2, PixelOrder::bgrx, {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"32 bits: rows padded to 64",
       X11PixelLayout{32, 64, true},
       {1, 2, 3, 4, 0xee, 0xee, 0xee, 0xee, 5, 6, 7, 8},
       1,
       2,
       PixelOrder::bgrx,
       {1, 2, 3, 4, 5, 6, 7, 8},
       ""},
      {"32 bits: short", packed32, {1, 2, 3, 4, 5, 6, 7}, 1, 2, PixelOrder::bgrx, {}, "x11: the server sent a short picture"},
      // Three pixels of three bytes make nine, padded to twelve: the second row starts at 12.
      {"24 bits: rows padded to 32 bits",
       padded24,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xee, 0xee, 0xee, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xee, 0xee, 0xee},
       3,
       2,
       PixelOrder::rgba,
       {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255, 15, 14, 13, 255, 18, 17, 16, 255},
       ""},
      // The last row needs no padding after it.
      {"24 bits: last row unpadded", padded24, {1, 2, 3, 0xee, 4, 5, 6}, 1, 2, PixelOrder::rgba, {3, 2, 1, 255, 6, 5, 4, 255}, ""},
      {"24 bits: short", padded24, {1, 2, 3, 0xee, 4, 5}, 1, 2, PixelOrder::rgba, {}, "x11: the server sent a short picture"},
      {"16 bits", X11PixelLayout{16, 32, true}, {0, 0}, 1, 1, PixelOrder::rgba, {}, "x11: a 16-bit screen is not supported"},
      {"byte order MSB first", X11PixelLayout{32, 32, false}, {0, 0, 0, 0}, 1, 1, PixelOrder::rgba, {},
       "x11: this screen's pixel layout is not supported"},
      {"red and blue swapped", X11PixelLayout{32, 32, true, 0x0000ff, 0x00ff00, 0xff0000}, {0, 0, 0, 0}, 1, 1,
       PixelOrder::rgba, {}, "x11: this screen's pixel layout is not supported"},
  };
  for (const auto& c : cases) {
    // The 0xaa fill shows any byte the conversion did not write.
    std::vector<std::uint8_t> out(std::size_t{c.width} * c.rows * 4, 0xaa);
    auto order = x11_rows_to_picture(c.layout, c.data, c.width, c.rows, out);
    if (c.error.empty()) {
      ASSERT_TRUE(order) << c.what << ": " << order.error();
      EXPECT_EQ(*order, c.order) << c.what;
      EXPECT_EQ(out, c.pixels) << c.what;
    } else {
      ASSERT_FALSE(order) << c.what;
      EXPECT_EQ(order.error(), c.error) << c.what;
    }
  }
  // Two rows of one 32-bit pixel need 8 output bytes; a 4-byte buffer is refused.
  std::vector<std::uint8_t> small(4);
  auto too_small = x11_rows_to_picture(packed32, std::vector<std::uint8_t>(8), 1, 2, small);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(), "x11: the picture buffer is too small");
}

// Every layout the capture reads, at widths around the 24-bit vector step (a load of 16 bytes for
// four pixels) and with padding between rows, against the plain per-pixel rule;
// the data ends right after the last row's pixels, so a load past it is an overrun the
// sanitizer reports. Both the vector loop and the portable one.
TEST(X11Pieces, RowConversionMatchesThePerPixelRuleForEveryLayout) {
  struct Layout {
    std::uint8_t bits, pad;
  };
  const std::vector<Layout> layouts = {{32, 32}, {32, 64}, {24, 8}, {24, 16}, {24, 32}, {24, 64}};
  // The widths around 4 and 16 reach the edges of the four-pixel step, and 641 matches the odd
  // screen below.
  const std::vector<std::uint32_t> widths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 21, 31, 33, 64, 67, 641};
  std::uint32_t seed = 12345;
  // A fixed-seed linear congruential generator gives the same bytes each run, so a failing layout
  // can be reproduced.
  auto next_byte = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (const Layout& l : layouts)
    for (std::uint32_t width : widths)
      for (std::uint32_t rows : {1u, 3u}) {
        const X11PixelLayout layout{l.bits, l.pad, true};
        const std::size_t bpp = l.bits / 8u, pad = l.pad / 8u;
        // Rows are rounded up to the padding: width 3 at 24 bits is 9 bytes, padded to 32 bits
        // that is 12.
        const std::size_t stride = (width * bpp + pad - 1) / pad * pad;
        // The buffer ends right after the last row's pixels, with no padding after it.
        std::vector<std::uint8_t> data(stride * (rows - 1) + width * bpp);
        for (auto& b : data) b = next_byte();
        std::vector<std::uint8_t> expected;
        for (std::size_t y = 0; y < rows; ++y)
          for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* p = &data[y * stride + x * bpp];
            if (bpp == 4) expected.insert(expected.end(), {p[0], p[1], p[2], p[3]});
            else expected.insert(expected.end(), {p[2], p[1], p[0], 255});
          }
        // Both conversion paths must give the same bytes as the per-pixel rule.
        for (bool vectorised : {true, false}) {
          std::vector<std::uint8_t> out(std::size_t{width} * rows * 4, 0xaa);
          auto converted = x11_rows_to_picture(layout, data, width, rows, out, vectorised);
          ASSERT_TRUE(converted) << converted.error();
          EXPECT_EQ(*converted, bpp == 4 ? PixelOrder::bgrx : PixelOrder::rgba);
          ASSERT_EQ(out, expected) << int{l.bits} << " bits, pad " << int{l.pad} << ", width " << width << ", rows "
                                   << rows << (vectorised ? ", vector" : ", portable");
        }
      }
}

TEST(X11Pieces, WindowIdsAndClassPieces) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> window;
  };
  // An id needs "x11:" and a lowercase "0x" followed by hexadecimal digits in either case; a plus
  // sign is allowed, a minus sign is not, and the value must fit in 32 bits.
  for (const auto& c : std::vector<Case>{{"x11:0x1c00", 0x1c00},
                                         {"x11:0x1C00", 0x1c00},
                                         {"x11:0x+1c00", 0x1c00},
                                         {"x11:0xffffffff", 0xffffffffu},
                                         {"x11:0X1C00", std::nullopt},
                                         {"x11:0x", std::nullopt},
                                         {"x11:0x+", std::nullopt},
                                         {"x11:0x-5", std::nullopt},
                                         {"x11:0x100000000", std::nullopt},
                                         {"x11:1c00", std::nullopt},
                                         {"atspi:0x1c00", std::nullopt}})
    EXPECT_EQ(x11_parse_window_id(c.id), c.window) << c.id;
  EXPECT_EQ(x11_window_id_text(0x1c00), "x11:0x1c00");
  // The first string of WM_CLASS is used unless it is empty; then the second is used.
  EXPECT_EQ(x11_class_instance(std::string("xterm\0XTerm\0", 12)), "xterm");
  EXPECT_EQ(x11_class_instance(std::string("\0XTerm\0", 7)), "XTerm");
  EXPECT_EQ(x11_class_instance(std::string("\0\0", 2)), "");
  std::string bytes("\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00", 10);
  // Bytes are read as little-endian 32-bit values, and a partial last group is dropped.
  EXPECT_THAT(x11_u32_list(bytes), ::testing::ElementsAre(1u, 2u));
  EXPECT_TRUE(x11_u32_list("ab").empty());
}

TEST(X11Pieces, CharacterKeysyms) {
  // Tab and both line endings map to the Tab and Return keysyms, Latin-1 characters to their own
  // value, and any other character, DEL included, to 0x1000000 plus its code point (U+20AC gives
  // 0x10020ac).
  EXPECT_EQ(x11_char_keysym(U'\t'), 0xff09u);
  EXPECT_EQ(x11_char_keysym(U'\n'), 0xff0du);
  EXPECT_EQ(x11_char_keysym(U'\r'), 0xff0du);
  EXPECT_EQ(x11_char_keysym(U'a'), 0x61u);
  EXPECT_EQ(x11_char_keysym(U'\u00e9'), 0xe9u);
  EXPECT_EQ(x11_char_keysym(U'\u20ac'), 0x10020acu);
  EXPECT_EQ(x11_char_keysym(U'\u007f'), 0x100007fu);
  // The legacy table returns nullopt for a character it does not hold, as for é here.
  EXPECT_EQ(x11_legacy_keysym(U'\u2014'), 0x0aa9u);
  EXPECT_EQ(x11_legacy_keysym(U'\u20ac'), 0x20acu);
  EXPECT_EQ(x11_legacy_keysym(U'\u00e9'), std::nullopt);
}

// --- opening ------------------------------------------------------------------------------------

TEST(X11Open, RefusalsNameTheirCause) {
  {
    // No server listens on display 4242, so the connection itself fails.
    auto x11 = X11::connect(std::string(":4242"));
    ASSERT_FALSE(x11);
    EXPECT_THAT(x11.error(), ::testing::StartsWith("cannot connect to the X server (:4242): "));
  }
  {
    // DISPLAY is put back before the assertions, because a failed ASSERT returns and would leave
    // it unset for later tests.
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto x11 = X11::connect();
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    ASSERT_FALSE(x11);
    EXPECT_EQ(x11.error(), "cannot connect to the X server ($DISPLAY): DISPLAY is not set");
  }
  {
    // Xvfb starts without XTEST, which the connection requires.
    auto server = Xvfb::start("640x480x24", {"-extension", "XTEST"});
    ASSERT_TRUE(server) << server.error();
    auto x11 = X11::connect(server->display());
    ASSERT_FALSE(x11);
    EXPECT_THAT(x11.error(), ::testing::StartsWith("the X server has no XTEST extension, so nothing can be typed or clicked: "));
  }
  {
    // A server that takes the connection but never answers the set-up is given up in time.
    auto server = Xvfb::start("640x480x24");
    ASSERT_TRUE(server) << server.error();
    // A stopped server still has its listening socket, so the connection is made but the set-up
    // reply never comes; it is continued before any assertion, so the server is not left stopped
    // if one fails.
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    auto started = std::chrono::steady_clock::now();
    auto x11 = X11::connect(server->display());
    auto took = std::chrono::steady_clock::now() - started;
    ::kill(server->pid(), SIGCONT);
    ASSERT_FALSE(x11);
    EXPECT_EQ(x11.error(), "cannot connect to the X server (" + server->display() + "): the X server did not answer in time");
    // The connection gives up after about five seconds: at least 4.5 and less than 5 seconds plus
    // the allowed lateness.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 5s + qm::testing::kLateness);
  }
  {
    auto server = Xvfb::start("640x480x16");
    ASSERT_TRUE(server) << server.error();
    auto x11 = X11::connect(server->display());
    ASSERT_TRUE(x11) << x11.error();
    // A 16-bit screen connects but cannot be captured.
    EXPECT_EQ((*x11)->bits_per_pixel(), 16);
    auto picture = X11Capture(*x11).capture();
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), "x11: a 16-bit screen is not supported");
  }
}

// A white override-redirect window at that place, mapped and drawn before the next request.
void show_white_window(X11& x11, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
  auto* conn = x11.connection();
  std::uint32_t id = xcb_generate_id(conn);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, x11.root(), x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn, id);
  ASSERT_TRUE(x11_flush(x11));
}

// Red, green and blue of one pixel, in whichever order the picture holds them.
std::vector<std::uint8_t> pixel_at(const Image& picture, std::size_t x, std::size_t y) {
  // Pixels are four bytes, row after row: on a 1920-wide picture, pixel 5,5 starts at (5 * 1920 +
  // 5) * 4 = 38420.
  const std::uint8_t* p = picture.pixels.data() + (y * picture.width + x) * 4;
  if (picture.order == PixelOrder::bgrx) return {p[2], p[1], p[0]};
  return {p[0], p[1], p[2]};
}

// Both ways of reading give the same picture, every row placed, and a second capture through
// the kept segment sees what changed since the first.
TEST(X11Open, CaptureOfAFullHdScreenBothWays) {
  auto server = Xvfb::start("1920x1080x24");
  ASSERT_TRUE(server) << server.error();
  auto x11 = X11::connect(server->display());
  ASSERT_TRUE(x11) << x11.error();
  // A white strip covers rows 1030 to 1079, the last 50 rows, so the bottom corners must be white
  // and the top-left must be black.
  show_white_window(**x11, 0, 1030, 1920, 50);
  X11Capture shared(*x11), plain(*x11, X11CaptureMode::get_image);
  auto first = shared.capture();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(shared.last_used_shared_memory()) << "Xvfb offers MIT-SHM";
  EXPECT_EQ(first->order, PixelOrder::bgrx) << "a 24-bit depth is stored in 32-bit pixels";
  auto read = plain.capture();
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(plain.last_used_shared_memory());
  for (const Image* picture : {&*first, &*read}) {
    ASSERT_EQ(picture->width, 1920u);
    ASSERT_EQ(picture->height, 1080u);
    ASSERT_EQ(picture->pixels.size(), 1920u * 1080u * 4u);
    for (std::size_t y : {1030u, 1079u})
      for (std::size_t x : {0u, 1919u})
        EXPECT_THAT(pixel_at(*picture, x, y), ::testing::ElementsAre(255, 255, 255)) << x << "," << y;
    EXPECT_THAT(pixel_at(*picture, 5, 5), ::testing::ElementsAre(0, 0, 0));
  }
  EXPECT_TRUE(*first == *read);

  // Into a picture the caller keeps: one of another size is fitted, the screen's size is reused.
  Image kept{std::vector<std::uint8_t>(16, 0x55), 2, 2};
  ASSERT_TRUE(shared.capture_into(kept));
  EXPECT_TRUE(shared.last_used_shared_memory());
  EXPECT_TRUE(kept == *first);
  const std::uint8_t* buffer = kept.pixels.data();
  std::fill(kept.pixels.begin(), kept.pixels.end(), 0x55);
  ASSERT_TRUE(plain.capture_into(kept));
  EXPECT_EQ(kept.pixels.data(), buffer);
  EXPECT_TRUE(kept == *first);

  // The new window at the top-left must show in a later capture through the shared segment.
  show_white_window(**x11, 0, 0, 10, 10);
  auto second = shared.capture();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(shared.last_used_shared_memory());
  EXPECT_THAT(pixel_at(*second, 5, 5), ::testing::ElementsAre(255, 255, 255));
  EXPECT_THAT(pixel_at(*second, 1919, 1079), ::testing::ElementsAre(255, 255, 255));
}

// A screen of odd width through both ways: every pixel of each row lands in its place.
TEST(X11Open, CaptureOfAnOddWidthScreenBothWays) {
  // An odd width of 641 makes each row's byte count differ from a multiple of the vector step.
  auto server = Xvfb::start("641x479x24");
  ASSERT_TRUE(server) << server.error();
  auto x11 = X11::connect(server->display());
  ASSERT_TRUE(x11) << x11.error();
  ASSERT_EQ((*x11)->width(), 641u);
  // Marks fill the last column and the first three pixels of the last row.
  show_white_window(**x11, 640, 0, 1, 479);
  show_white_window(**x11, 0, 478, 3, 1);
  // A diagonal mark on every row, each at its own column: however the reading is cut into parts,
  // a part placed a row or a column off differs from the plain reading.
  for (std::int16_t y = 1; y < 478; ++y) show_white_window(**x11, static_cast<std::int16_t>(y + 100), y, 2, 1);
  X11Capture shared(*x11), plain(*x11, X11CaptureMode::get_image);
  auto first = shared.capture();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(shared.last_used_shared_memory());
  auto read = plain.capture();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*first == *read);
  for (std::size_t y : {0u, 1u, 240u, 478u})
    EXPECT_THAT(pixel_at(*first, 640, y), ::testing::ElementsAre(255, 255, 255)) << y;
  for (std::size_t x : {0u, 2u}) EXPECT_THAT(pixel_at(*first, x, 478), ::testing::ElementsAre(255, 255, 255)) << x;
  EXPECT_THAT(pixel_at(*first, 3, 478), ::testing::ElementsAre(0, 0, 0));
  EXPECT_THAT(pixel_at(*first, 639, 0), ::testing::ElementsAre(0, 0, 0));
  EXPECT_THAT(pixel_at(*first, 0, 477), ::testing::ElementsAre(0, 0, 0));
  // Each mark is white at column y + 100 and black one column to its left.
  for (std::size_t y : {1u, 59u, 60u, 61u, 477u}) {
    EXPECT_THAT(pixel_at(*first, y + 100, y), ::testing::ElementsAre(255, 255, 255)) << y;
    EXPECT_THAT(pixel_at(*first, y + 99, y), ::testing::ElementsAre(0, 0, 0)) << y;
  }
}

TEST(X11Open, CaptureWithoutSharedMemoryReadsWithGetImage) {
  // Without MIT-SHM, both rounds must read through GetImage and still give the whole screen.
  auto server = Xvfb::start("640x480x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server) << server.error();
  auto x11 = X11::connect(server->display());
  ASSERT_TRUE(x11) << x11.error();
  show_white_window(**x11, 600, 440, 40, 40);
  X11Capture capture(*x11);
  for (int round = 0; round < 2; ++round) {
    auto picture = capture.capture();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_FALSE(capture.last_used_shared_memory());
    ASSERT_EQ(picture->pixels.size(), 640u * 480u * 4u);
    EXPECT_THAT(pixel_at(*picture, 639, 479), ::testing::ElementsAre(255, 255, 255));
    EXPECT_THAT(pixel_at(*picture, 0, 0), ::testing::ElementsAre(0, 0, 0));
  }
}

// Minor page faults of this process so far, as getrusage reports them.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The tools' capture: a picture someone still holds is never written again, and one every holder
// dropped is reused. After another X client ran, started by a fork as the tool server starts its
// programs, the next capture sees the screen as it is now and refills its kept picture without a
// copy-on-write fault on each page.
TEST(X11Open, SharedCapturesKeepHeldPicturesAndFollowOtherClients) {
  auto server = Xvfb::start("1280x800x24");
  ASSERT_TRUE(server) << server.error();
  auto x11 = X11::connect(server->display());
  ASSERT_TRUE(x11) << x11.error();
  X11Capture capture(*x11);
  const auto black = ::testing::ElementsAre(0, 0, 0), white = ::testing::ElementsAre(255, 255, 255);
  // capture_shared hands out a picture that the caller holds; while it is held, the next capture
  // must write to another buffer.
  auto first = capture.capture_shared();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(capture.last_used_shared_memory());
  ASSERT_EQ((*first)->pixels.size(), 1280u * 800u * 4u);
  EXPECT_THAT(pixel_at(**first, 5, 5), black);

  show_white_window(**x11, 0, 0, 10, 10);
  auto second = capture.capture_shared();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->pixels.data(), (*first)->pixels.data());
  EXPECT_THAT(pixel_at(**first, 5, 5), black) << "a held picture was written again";
  EXPECT_THAT(pixel_at(**second, 5, 5), white);
  const std::uint8_t* dropped = (*first)->pixels.data();
  // Dropping the first picture frees its buffer for reuse.
  first->reset();

  // xdotool runs as a separate X client, started by a fork as the comment above describes.
  ASSERT_TRUE(server->run_client({"xdotool", "getmouselocation"}));
  show_white_window(**x11, 20, 20, 10, 10);
  const long before = minor_faults();
  auto third = capture.capture_shared();
  const long faults = minor_faults() - before;
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)->pixels.data(), dropped) << "the dropped picture is reused";
  EXPECT_THAT(pixel_at(**third, 5, 5), white);
  EXPECT_THAT(pixel_at(**third, 25, 25), white);
  EXPECT_THAT(pixel_at(**third, 45, 45), black);
  EXPECT_THAT(pixel_at(**second, 25, 25), black);
  // The reused buffer must hold the same pixels as a fresh capture.
  EXPECT_TRUE(**third == *capture.capture()) << "the kept picture reads as a new one does";
  // With 4096-byte pages, a 1280x800 picture spans 1000 pages, so fewer than 250 faults are
  // allowed.
  const long pages = static_cast<long>((*third)->pixels.size()) / ::sysconf(_SC_PAGESIZE);
  EXPECT_LT(faults, pages / 4);
}

TEST(X11Open, FactoryOpensTheX11Desktop) {
  auto server = Xvfb::start("1280x800x24");
  ASSERT_TRUE(server) << server.error();
  qm::testing::TempDir home;
  std::map<std::string, std::string> vars{{"HOME", home.path()}, {"XDG_RUNTIME_DIR", home / "run"}, {"DISPLAY", server->display()}};
  // The lookup copies the map, so it answers only the three variables above and nothing from the
  // real environment.
  EnvLookup env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  config::PathsEnv paths_env = config::PathsEnv::process();
  paths_env.getenv = env;
  auto paths = config::Paths::resolve(paths_env);
  // Both an explicit X11 choice and automatic choice must open this display.
  for (auto choice : {BackendChoice::x11, BackendChoice::automatic}) {
    auto desktop = open_desktop(choice, paths, env);
    ASSERT_TRUE(desktop) << desktop.error();
    EXPECT_THAT(desktop->description, ::testing::StartsWith(fmt::format("x11 on {} (1280x800); accessibility: ", server->display())));
    EXPECT_FALSE(desktop->is_fake);
    EXPECT_EQ(desktop->capture->name(), "x11");
    EXPECT_EQ(desktop->input->name(), "x11 (XTEST)");
    // Capture and input share the one connection.
    ASSERT_TRUE(desktop->input->move_to(300, 200));
    EXPECT_EQ(desktop->input->pointer_position(), (Point{300, 200}));
    auto picture = desktop->capture->capture();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 1280u);
  }
}

// --- input and capture on a GTK window without a window manager -------------------------------

class X11InputOnGtk : public X11Suite {
 protected:
  // One server and one GTK window serve every case; if either fails to start, SetUp fails each
  // case.
  static void SetUpTestSuite() {
    start_server();
    if (server_) gtk_ = GtkWindow::start(*server_);
  }
  static void TearDownTestSuite() {
    gtk_.reset();
    stop_server();
  }
  // Each case focuses the window through X11, has it focus its entry, clears the entry and drops
  // leftover events, so it starts from an empty text.
  void SetUp() override {
    ASSERT_TRUE(x11_ && gtk_) << "the suite's server or window did not come up";
    x11 = x11_.get();
    gtk = gtk_.get();
    ASSERT_TRUE(x11_focus_window(*x11, x11_window_id_text(gtk->window)));
    ASSERT_EQ(gtk->ask("focus", "focused"), "focused");
    ASSERT_EQ(gtk->ask("clear", "cleared"), "cleared");
    gtk->events_until_text();  // drop what earlier cases left
  }
  // The toolkit reads a changed key mapping when it gets to the key, not when the key is sent: on
  // a loaded machine 15 ms is not always enough for it to see the borrowed keysym.
  X11Input input() {
    X11Input in(x11_);
    in.set_borrow_pause_ms(80);
    return in;
  }

  static inline std::unique_ptr<GtkWindow> gtk_;
  X11* x11 = nullptr;
  GtkWindow* gtk = nullptr;
};

// The keycode of each "press" line, with its key name.
std::vector<std::string> presses(const std::vector<std::string>& events, const char* word = "press") {
  // Returns "keycode name" for each three-word line whose first word is the given one.
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto w = words_of(e); w.size() == 3 && w[0] == word) out.push_back(w[1] + " " + w[2]);
  return out;
}

TEST_F(X11InputOnGtk, TypesCharactersTheToolkitReceives) {
  auto in = input();
  EXPECT_EQ(in.name(), "x11 (XTEST)");
  EXPECT_EQ(in.input_size(), std::nullopt);
  // The three highest free keycodes get the test's rows, and refresh_keymap makes the input read
  // them.
  auto spare = spare_keycodes(*x11);
  ASSERT_GE(spare.size(), 3u);
  // "—" has no Unicode key but its legacy keysym has one; "€" is mapped both ways, and the Unicode
  // keysym wins over EuroSign.
  const std::uint8_t emdash_key = spare[2], euro_unicode_key = spare[1];
  set_row(*x11, emdash_key, {0x0aa9});
  set_row(*x11, euro_unicode_key, {0x10020ac});
  const std::uint8_t euro_sign_key = spare[0];
  set_row(*x11, euro_sign_key, {0x20ac});
  in.refresh_keymap();
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\u2014'}) ASSERT_TRUE(in.type_char(c)) << static_cast<int>(c);
  std::string text;
  auto events = gtk->events_until_text(&text);
  EXPECT_EQ(text, "\"a\u00e9\u20ac\u2014\"");
  auto keys = presses(events);
  ASSERT_EQ(keys.size(), 4u) << ::testing::PrintToString(events);
  // The third and fourth presses are € and —: € goes through its Unicode key and — through its
  // legacy keysym.
  EXPECT_EQ(keys[2], fmt::format("{} U+20AC", euro_unicode_key));
  EXPECT_EQ(keys[3], fmt::format("{} emdash", emdash_key));

  // Without the Unicode key, € goes through EuroSign.
  set_row(*x11, euro_unicode_key, {});
  in.refresh_keymap();
  ASSERT_TRUE(in.type_char(U'\u20ac'));
  keys = presses(gtk->events_until_text(&text));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], fmt::format("{} EuroSign", euro_sign_key));

  // With neither, € borrows a spare key under its Unicode keysym.
  set_row(*x11, euro_sign_key, {});
  in.refresh_keymap();
  ASSERT_TRUE(in.type_char(U'\u20ac'));
  keys = presses(gtk->events_until_text(&text));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_THAT(keys[0], ::testing::EndsWith(" U+20AC"));
  // The entry is not cleared within a case, so the text holds every character typed since SetUp.
  EXPECT_EQ(text, "\"a\u00e9\u20ac\u2014\u20ac\u20ac\"");

  for (char32_t c : {U'\r', U'\t'}) ASSERT_TRUE(in.type_char(c));
  keys = presses(gtk->events_until_text());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_THAT(keys[0], ::testing::EndsWith(" Return"));
  EXPECT_THAT(keys[1], ::testing::EndsWith(" Tab"));
  // The row is cleared so that later cases find it spare again.
  set_row(*x11, emdash_key, {});
  in.refresh_keymap();
}

// Both characters lack a key, so each borrows one. The key given back after é is borrowed again
// for ø, and afterwards its server row is all NoSymbol and the cached lookup finds nothing.
TEST_F(X11InputOnGtk, BorrowedKeyIsGivenBackAndReused) {
  auto in = input();
  in.refresh_keymap();
  ASSERT_TRUE(in.type_char(U'\u00e9'));
  ASSERT_TRUE(in.type_char(U'\u00f8'));
  std::string text;
  auto keys = presses(gtk->events_until_text(&text));
  EXPECT_EQ(text, "\"\u00e9\u00f8\"");
  ASSERT_EQ(keys.size(), 2u);
  auto first = words_of(keys[0])[0], second = words_of(keys[1])[0];
  EXPECT_EQ(first, second) << "the second character reuses the key the first gave back";
  auto keycode = static_cast<std::uint8_t>(std::stoi(first));
  auto row = server_row(*x11, keycode);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](std::uint32_t s) { return s == 0; }));
  EXPECT_EQ(x11_keycode_for(*x11, 0xe9), std::nullopt) << "the cache forgot the borrowed keysym too";
}

// Both threads type through one X11Input; the characters may interleave in any order.
TEST_F(X11InputOnGtk, TwoThreadsTypingAtOnceDeliverBothStrings) {
  auto in = input();
  const std::u32string a = U"\u00e9\u00e8\u00ea\u00eb", b = U"\u00f1\u00e7\u00f8\u00e5";
  auto type = [&](const std::u32string& s) {
    for (char32_t c : s) EXPECT_TRUE(in.type_char(c));
  };
  std::thread t1(type, a), t2(type, b);
  t1.join();
  t2.join();
  std::string text;
  gtk->events_until_text(&text);
  // Interleaving is free; every character must arrive as itself.
  std::vector<std::string> got, want;
  // The quotes are stripped, each character is two UTF-8 bytes, and sorting makes the comparison
  // ignore order.
  auto chars = [](std::string s) {
    std::vector<std::string> out;
    s = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(s.substr(i, 2));  // two UTF-8 bytes each
    std::sort(out.begin(), out.end());
    return out;
  };
  got = chars(text);
  want = chars("\"\u00e9\u00e8\u00ea\u00eb\u00f1\u00e7\u00f8\u00e5\"");
  EXPECT_EQ(got, want) << text;
}

TEST_F(X11InputOnGtk, ModifiersByColumnAndHeldKeys) {
  auto in = input();
  auto spare = spare_keycodes(*x11);
  ASSERT_FALSE(spare.empty());
  ASSERT_GE(keysyms_per_keycode(*x11), 6) << "this server's map has no column 5";
  const std::uint8_t kc = spare[0];
  // With the keysym only in column 5, pressing it needs Shift and ISO_Level3_Shift held around the
  // key, pressed before it and released after it in reverse order.
  set_row(*x11, kc, {0, 0, 0, 0, 0, 0x1002603});  // column 5 only
  in.refresh_keymap();
  ASSERT_EQ(x11_keycode_for(*x11, 0x1002603), (std::pair<std::uint8_t, int>{kc, 5}));
  ASSERT_TRUE(in.key(0x1002603, true));
  ASSERT_TRUE(in.key(0x1002603, false));
  auto events = gtk->events_until_text();
  std::vector<std::string> names;
  for (const auto& e : events)
    if (auto w = words_of(e); w.size() == 3) names.push_back(w[0] + " " + (std::stoi(w[1]) == kc ? "key" : w[2]));
  EXPECT_THAT(names, ::testing::ElementsAre("press Shift_L", "press ISO_Level3_Shift", "press key", "release key",
                                            "release ISO_Level3_Shift", "release Shift_L"));
  set_row(*x11, kc, {});
  in.refresh_keymap();

  // A keysym that no row holds is refused on press.
  auto missing = in.key(0x1001234, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the keyboard layout has no key for keysym 0x1001234");

  // Two presses of a need two releases: after one release the key is still held, after the second
  // it is not.
  auto a = *x11_keycode_for(*x11, 'a');
  ASSERT_TRUE(in.key('a', true));
  ASSERT_TRUE(in.key('a', true));
  ASSERT_TRUE(in.key('a', false));
  EXPECT_THAT(x11->held_keys(), ::testing::ElementsAre(a.first));
  ASSERT_TRUE(in.key('a', false));
  EXPECT_TRUE(x11->held_keys().empty());
  gtk->events_until_text();
}

TEST_F(X11InputOnGtk, ButtonsPointerScrollAndReleaseAll) {
  auto in = input();
  // Positions are clamped to the screen: -5 becomes 0 and 40000 becomes 799 on an 800-pixel-high
  // screen.
  ASSERT_TRUE(in.move_to(-5, 40000));
  EXPECT_EQ(in.pointer_position(), (Point{0, 799}));
  ASSERT_TRUE(in.move_to(gtk->area.cx(), gtk->area.cy()));
  EXPECT_EQ(in.pointer_position(), (Point{gtk->area.cx(), gtk->area.cy()}));

  ASSERT_TRUE(in.scroll(-3, 2));
  // A zero scroll must add no event: the only lines are the two from the scroll before it.
  ASSERT_TRUE(in.scroll(0, 0));
  auto events = gtk->events_until_text();
  EXPECT_THAT(events, ::testing::ElementsAre("scroll down", "scroll left"));

  // Unlike keys, one release of a button pressed twice leaves nothing held.
  ASSERT_TRUE(in.button(MouseButton::left, true));
  ASSERT_TRUE(in.button(MouseButton::left, true));
  ASSERT_TRUE(in.button(MouseButton::left, false));
  EXPECT_TRUE(x11->held_buttons().empty());
  gtk->events_until_text();

  auto a = x11_keycode_for(*x11, 'a')->first, b = x11_keycode_for(*x11, 'b')->first;
  ASSERT_TRUE(in.key('a', true));
  ASSERT_TRUE(in.key('b', true));
  ASSERT_TRUE(in.button(MouseButton::left, true));
  ASSERT_TRUE(in.button(MouseButton::right, true));
  gtk->events_until_text();
  // release_all lets go of keys in reverse order of pressing, then buttons in the order pressed;
  // the server's own keymap and pointer mask then show nothing held.
  in.release_all();
  events = gtk->events_until_text();
  std::vector<std::string> order;
  for (const auto& e : events)
    if (e.starts_with("release ") || e.starts_with("unbutton ")) order.push_back(e);
  EXPECT_THAT(order, ::testing::ElementsAre(fmt::format("release {} b", b), fmt::format("release {} a", a), "unbutton 1",
                                            "unbutton 3"));
  EXPECT_TRUE(x11->held_keys().empty());
  EXPECT_TRUE(x11->held_buttons().empty());
  auto* conn = x11->connection();
  auto* keymap = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
  ASSERT_NE(keymap, nullptr);
  EXPECT_TRUE(std::all_of(std::begin(keymap->keys), std::end(keymap->keys), [](std::uint8_t k) { return k == 0; }));
  std::free(keymap);
  auto* pointer = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, x11->root()), nullptr);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);
  std::free(pointer);
}

TEST_F(X11InputOnGtk, CaptureReadsThePaintedColour) {
  // The drawing area's colour comes back in red, green and blue order from pixel_at, whatever the
  // picture's byte order.
  X11Capture capture(x11_);
  EXPECT_EQ(capture.name(), "x11");
  auto picture = capture.capture();
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 1280u);
  ASSERT_EQ(picture->height, 800u);
  ASSERT_EQ(picture->pixels.size(), 1280u * 800u * 4u);
  EXPECT_EQ(picture->order, PixelOrder::bgrx);
  auto at = [&](int x, int y) { return pixel_at(*picture, static_cast<std::size_t>(x), static_cast<std::size_t>(y)); };
  EXPECT_THAT(at(gtk->area.cx(), gtk->area.cy()), ::testing::ElementsAre(0x30, 0x20, 0x10));
  // Rows past the first strip are placed right too.
  EXPECT_THAT(at(gtk->area.cx(), gtk->area.y + gtk->area.h - 2), ::testing::ElementsAre(0x30, 0x20, 0x10));
}

TEST_F(X11InputOnGtk, ReloadReachesTheLastKeycode) {
  // Keycode 255 is the last the server announces; a reload that stops at 254 never sees it.
  ASSERT_EQ(x11->max_keycode(), 255);
  auto saved = server_row(*x11, 255);
  // The row is restored and the keymap reloaded before the asserts, so a failure leaves the last
  // keycode as it was.
  set_row(*x11, 255, {0x1002620});
  x11_reload_keymap(*x11);
  auto found = x11_keycode_for(*x11, 0x1002620);
  set_row(*x11, 255, saved);
  x11_reload_keymap(*x11);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 255);
}

// Last: it fills every spare row of this suite's server.
TEST_F(X11InputOnGtk, NoSpareKeyToBorrow) {
  auto in = input();
  // Each spare row gets its own keysym, counting up from 0x10f0000, so no free key is left.
  std::uint32_t filler = 0x10f0000;
  for (auto kc : spare_keycodes(*x11)) set_row(*x11, kc, {filler++});
  in.refresh_keymap();
  auto typed = in.type_char(U'\u00e9');
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "the keyboard layout has no key for U+00e9 and no spare key to borrow");
}

// --- windows ------------------------------------------------------------------------------------

std::string xprop_active(const Xvfb& server) {
  // On failure the error text is returned instead, so a substring check fails with it shown.
  auto out = server.run_client({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  return out ? *out : out.error();
}

class X11WindowsOpenbox : public X11Suite {
 protected:
  static void SetUpTestSuite() {
    start_server();
    ASSERT_TRUE(x11_);
    home_ = std::make_unique<qm::testing::TempDir>();
    // Openbox gets a temporary HOME, so no user configuration is read.
    auto wm = server_->start_client({"openbox", "--sm-disable"}, false, {"HOME=" + home_->path()});
    ASSERT_TRUE(wm) << wm.error();
    wm_ = std::make_unique<XClient>(std::move(*wm));
    auto& x11 = *x11_;
    // Openbox is up once it announces what it supports.
    for (int i = 0; i < 200 && !(x11_atom(x11, "_NET_SUPPORTED") &&
                                 x11_property(x11, x11.root(), *x11_atom(x11, "_NET_SUPPORTED"), 4));
         ++i)
      std::this_thread::sleep_for(25ms);
    gtk_ = GtkWindow::start(*server_, "qm gtk");
    // The xterm runs sleep 120, so it stays open through the suite.
    auto term = server_->start_client({"xterm", "-T", "qm xterm", "-e", "sleep", "120"});
    ASSERT_TRUE(term) << term.error();
    xterm_ = std::make_unique<XClient>(std::move(*term));
    // This waits up to ten seconds until both clients are listed.
    for (int i = 0; i < 400 && x11_list_windows(x11).size() < 2; ++i) std::this_thread::sleep_for(25ms);
  }
  static void TearDownTestSuite() {
    // The clients go before the window manager, the server after them, and the home directory
    // last.
    xterm_.reset();
    gtk_.reset();
    wm_.reset();
    stop_server();
    home_.reset();
  }
  void SetUp() override { ASSERT_TRUE(x11_ && gtk_ && xterm_); }

  static inline std::unique_ptr<qm::testing::TempDir> home_;
  static inline std::unique_ptr<XClient> wm_;
  static inline std::unique_ptr<GtkWindow> gtk_;
  static inline std::unique_ptr<XClient> xterm_;
};

// The list follows the window manager's client list, in the order the windows appeared, with each
// pid from its window.
TEST_F(X11WindowsOpenbox, ClientListInOrderWithPidsAndFocusThroughFrames) {
  auto windows = x11_list_windows(x11());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].title, "qm gtk");
  EXPECT_EQ(windows[0].app, "gtk_window.py");
  EXPECT_EQ(windows[0].pid, static_cast<std::uint32_t>(gtk_->client.pid()));
  EXPECT_EQ(windows[1].title, "qm xterm");
  EXPECT_EQ(windows[1].app, "xterm");
  EXPECT_EQ(windows[1].pid, static_cast<std::uint32_t>(xterm_->pid()));
  for (const auto& w : windows) {
    EXPECT_EQ(w.source, "x11");
    ASSERT_TRUE(w.rect) << w.id;
    EXPECT_GT(w.rect->width, 0);
  }

  const std::string xterm_id = windows[1].id;
  ASSERT_TRUE(x11_focus_window(x11(), xterm_id));
  std::string active;
  // Focus goes through the window manager and is applied later, so _NET_ACTIVE_WINDOW is polled
  // for up to five seconds.
  for (int i = 0; i < 200; ++i) {
    active = xprop_active(*server_);
    if (active.find(xterm_id.substr(4)) != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_THAT(active, ::testing::HasSubstr(xterm_id.substr(4)));

  windows = x11_list_windows(x11());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_FALSE(windows[0].focused);
  EXPECT_TRUE(windows[1].focused);
  // The active window is the frame openbox put around the client.
  auto client = *x11_parse_window_id(xterm_id);
  auto frame = x11_top_level(x11(), client);
  ASSERT_NE(frame, client);
  auto top = x11_active_window(x11());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->id, x11_window_id_text(frame));
  EXPECT_TRUE(top->focused);
  EXPECT_EQ(top->pid, std::nullopt);
}

TEST_F(X11WindowsOpenbox, FocusIdsAndRefusals) {
  auto windows = x11_list_windows(x11());
  ASSERT_EQ(windows.size(), 2u);
  auto gtk_number = x11_parse_window_id(windows[0].id);
  ASSERT_TRUE(gtk_number);
  const std::string hex = fmt::format("{:x}", *gtk_number), upper = fmt::format("{:X}", *gtk_number);
  // Each round focuses the xterm first, so that a change to the GTK window can be seen.
  for (const std::string& id : std::vector<std::string>{"x11:0x" + hex, "x11:0x" + upper, "x11:0x+" + hex}) {
    ASSERT_TRUE(x11_focus_window(x11(), windows[1].id));
    auto focused = x11_focus_window(x11(), id);
    ASSERT_TRUE(focused) << id << ": " << focused.error();
    std::string active;
    for (int i = 0; i < 200; ++i) {
      active = xprop_active(*server_);
      if (active.find("0x" + hex) != std::string::npos) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_THAT(active, ::testing::HasSubstr("0x" + hex)) << id;
  }
  for (const std::string& id : std::vector<std::string>{"x11:0X" + upper, "x11:0x", "x11:0x-5"}) {
    auto refused = x11_focus_window(x11(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), id + " is not an X11 window id");
  }
  // A window that is gone: the server's refusal is reported, not taken as success.
  auto gone = make_window(x11(), {.wm_name = "gone", .map = false});
  xcb_destroy_window(x11().connection(), gone);
  ASSERT_TRUE(x11_flush(x11()));
  auto refused = x11_focus_window(x11(), x11_window_id_text(gone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "x11 raise: the server refused it (BadWindow)");
}

// A window counts as viewable only when it and its ancestors are mapped; no reply counts as not
// viewable.
bool viewable(X11& x11, std::uint32_t window) {
  auto* conn = x11.connection();
  auto* reply = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
  bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(reply);
  return result;
}

TEST_F(X11WindowsOpenbox, FocusOfAMinimisedWindowBringsItBack) {
  auto windows = x11_list_windows(x11());
  ASSERT_EQ(windows.size(), 2u);
  const auto client = *x11_parse_window_id(windows[1].id);
  // Minimised through the window manager, as a taskbar would ask.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = client;
  event.type = intern(x11(), "WM_CHANGE_STATE");
  event.data.data32[0] = 3;  // IconicState
  xcb_send_event(x11().connection(), 0, x11().root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, reinterpret_cast<const char*>(&event));
  ASSERT_TRUE(x11_flush(x11()));
  // This waits up to five seconds for the window to stop being viewable, and the same again for it
  // to come back after focus.
  for (int i = 0; i < 200 && viewable(x11(), client); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(viewable(x11(), client));

  auto focused = x11_focus_window(x11(), windows[1].id);
  ASSERT_TRUE(focused) << focused.error();
  for (int i = 0; i < 200 && !viewable(x11(), client); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(viewable(x11(), client));
  EXPECT_THAT(xprop_active(*server_), ::testing::HasSubstr(windows[1].id.substr(4)));
}

class X11WindowsBare : public X11Suite {
 protected:
  static void SetUpTestSuite() { start_server(); }
  static void TearDownTestSuite() { stop_server(); }
  void SetUp() override { ASSERT_TRUE(x11_); }
};

// Without a window manager the list walks the root's children in stacking order. It keeps mapped
// windows that have a title or a class and skips the override-redirect, the unmapped and the
// nameless ones. _NET_WM_NAME wins over WM_NAME, an invalid UTF-8 byte becomes U+FFFD, and a pid
// needs four bytes.
TEST_F(X11WindowsBare, WithoutAWindowManagerTheTreeIsFiltered) {
  std::string pid_bytes("\x92\x10\x00\x00", 4);  // 4242
  auto plain = make_window(x11(), {.wm_name = "plain title", .pid_bytes = pid_bytes});
  auto both = make_window(x11(), {.wm_name = "old name", .net_wm_name = "new name \u00e9"});
  auto class_only = make_window(x11(), {.wm_class = std::string("\0XTerm\0", 7), .pid_bytes = std::string("\x01\x02", 2)});
  auto xterm_class = make_window(x11(), {.wm_name = "t", .wm_class = std::string("xterm\0XTerm\0", 12)});
  auto bad_utf8 = make_window(x11(), {.wm_name = "a\xff" "b"});
  (void)make_window(x11(), {.wm_name = "popup", .override_redirect = true});
  (void)make_window(x11(), {.wm_name = "hidden", .map = false});
  (void)make_window(x11(), {});  // no title, no class

  auto windows = x11_list_windows(x11());
  std::vector<std::string> ids;
  for (const auto& w : windows) ids.push_back(w.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(x11_window_id_text(plain), x11_window_id_text(both), x11_window_id_text(class_only),
                                          x11_window_id_text(xterm_class), x11_window_id_text(bad_utf8)));
  ASSERT_EQ(windows.size(), 5u);
  EXPECT_EQ(windows[0].title, "plain title");
  EXPECT_EQ(windows[0].pid, 4242u);
  EXPECT_EQ(windows[0].rect, (ScreenRect{20, 30, 120, 80}));
  EXPECT_EQ(windows[1].title, "new name \u00e9");
  EXPECT_EQ(windows[2].title, "");
  EXPECT_EQ(windows[2].app, "XTerm");
  EXPECT_EQ(windows[2].pid, std::nullopt) << "two bytes are no pid";
  EXPECT_EQ(windows[3].app, "xterm");
  EXPECT_EQ(windows[4].title, "a\ufffd" "b");

  // Without _NET_SUPPORTED focus is the raise and SetInputFocus; the focus names the window.
  ASSERT_TRUE(x11_focus_window(x11(), x11_window_id_text(both)));
  auto active = x11_active_window(x11());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, x11_window_id_text(both));
  EXPECT_EQ(active->title, "new name \u00e9");
  // The raise moved it to the top of the stack, the end of the tree's order.
  windows = x11_list_windows(x11());
  ASSERT_EQ(windows.size(), 5u);
  EXPECT_EQ(windows[4].id, x11_window_id_text(both));
  EXPECT_TRUE(windows[4].focused);
  EXPECT_FALSE(windows[0].focused);

  // An unmapped window cannot take the focus: the server says so.
  auto hidden = make_window(x11(), {.wm_name = "hidden too", .map = false});
  auto refused = x11_focus_window(x11(), x11_window_id_text(hidden));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "x11 set_input_focus: the server refused it (BadMatch)");
}

}  // namespace
}  // namespace qm::desktop
