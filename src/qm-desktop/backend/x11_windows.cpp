// X11 capture (a shared memory segment, else GetImage), and the window list, the active window and focus.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-desktop/backend/x11.hpp"
#include "qm-desktop/backend/x11_reply.hpp"

namespace qm::desktop {

using qm::base::fail;
using qm::base::Result;
using namespace x11_detail;

namespace {

constexpr std::uint32_t kAtomWmName = 39, kAtomWmClass = 67, kAtomString = 31, kAtomCardinal = 6, kAtomWindow = 33,
                        kAtomAtom = 4;

// Bands a screen capture is asked for in: enough that copying one out overlaps the server's
// writing of the next, few enough that each request's own cost stays small.
constexpr std::uint32_t kCaptureBands = 8;

std::string step_failure(std::string_view step, std::string_view cause) { return fmt::format("x11 {}: {}", step, cause); }

// The picture sized to the record's screen; a buffer of that size already is kept as it is.
void fit_screen(const X11& x11, Image& picture) {
  picture.width = x11.width();
  picture.height = x11.height();
  picture.pixels.resize(std::size_t{picture.width} * picture.height * 4);
}

// Three-byte B G R pixels to R G B 255.
void bgr_row_portable(const std::uint8_t* p, std::size_t width, std::uint8_t* to) {
  for (std::size_t x = 0; x < width; ++x, p += 3, to += 4) {
    to[0] = p[2];
    to[1] = p[1];
    to[2] = p[0];
    to[3] = 255;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define QM_X11_SSSE3 1
// The same with one byte shuffle per four pixels. Four pixels are twelve bytes and the load takes
// sixteen, so the vector loop stops while six pixels remain and the portable one ends the row.
__attribute__((target("ssse3"))) void bgr_row_ssse3(const std::uint8_t* p, std::size_t width, std::uint8_t* to) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  std::size_t x = 0;
  for (; x + 6 <= width; x += 4, p += 12, to += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(_mm_shuffle_epi8(a, order), alpha));
  }
  bgr_row_portable(p, width - x, to);
}

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3") != 0;
  return yes;
}
#endif

// The screen asked for in bands, all at once inside a server grab: each band is copied out while
// the server writes the next, and no other client draws between two bands, so the picture is one
// moment of the screen as a single request's would be.
struct Bands {
  xcb_connection_t* conn = nullptr;
  std::uint32_t height = 0;
  std::uint32_t rows_each = 0;
  std::size_t count = 0;
  std::array<unsigned int, kCaptureBands> sequences{};

  // `ask(first_row, rows)` sends one band's request and gives its sequence number.
  template <class Ask>
  Bands(xcb_connection_t* c, std::uint32_t screen_height, Ask ask)
      : conn(c), height(screen_height), rows_each((screen_height + kCaptureBands - 1) / kCaptureBands) {
    xcb_grab_server(conn);
    for (std::uint32_t row = 0; row < height; row += rows_each, ++count)
      sequences[count] = ask(row, static_cast<std::uint16_t>(std::min(rows_each, height - row)));
    xcb_ungrab_server(conn);
  }
  std::uint32_t first_row(std::size_t band) const { return static_cast<std::uint32_t>(band) * rows_each; }
  std::uint32_t rows(std::size_t band) const { return std::min(rows_each, height - first_row(band)); }
  // A capture that ends early lets go of the replies still owed to it.
  void discard_after(std::size_t band) const {
    for (std::size_t rest = band + 1; rest < count; ++rest) xcb_discard_reply(conn, sequences[rest]);
  }
  // One band's rows, as the server sent them, into their place in the picture.
  Result<void> place(std::size_t band, const X11PixelLayout& layout, std::span<const std::uint8_t> data,
                     Image& picture) const {
    auto out = std::span<std::uint8_t>(picture.pixels).subspan(std::size_t{picture.width} * 4 * first_row(band));
    auto order = x11_rows_to_picture(layout, data, picture.width, rows(band), out);
    if (!order) {
      discard_after(band);
      return fail(order.error());
    }
    picture.order = *order;
    return {};
  }
};

}  // namespace

qm::base::Result<PixelOrder> x11_rows_to_picture(const X11PixelLayout& layout, std::span<const std::uint8_t> data,
                                                 std::uint32_t width, std::uint32_t rows, std::span<std::uint8_t> out,
                                                 bool vectorised) {
  if (layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32)
    return fail(fmt::format("x11: a {}-bit screen is not supported", layout.bits_per_pixel));
  // Only the common true-colour layout: blue in the first byte of each pixel, red in the third.
  if (!layout.lsb_first || layout.red_mask != 0xff0000 || layout.green_mask != 0x00ff00 || layout.blue_mask != 0x0000ff ||
      layout.scanline_pad == 0 || layout.scanline_pad % 8 != 0)
    return fail("x11: this screen's pixel layout is not supported");
  const std::size_t bytes_per_pixel = layout.bits_per_pixel / 8u;
  const std::size_t pad = layout.scanline_pad / 8u;
  const std::size_t stride = (width * bytes_per_pixel + pad - 1) / pad * pad;
  const std::size_t row_bytes = std::size_t{width} * bytes_per_pixel;
  if (rows > 0 && data.size() < stride * (rows - 1) + row_bytes) return fail("x11: the server sent a short picture");
  if (out.size() < std::size_t{width} * rows * 4) return fail("x11: the picture buffer is too small");

  if (bytes_per_pixel == 4) {
    if (stride == row_bytes) {
      std::memcpy(out.data(), data.data(), row_bytes * rows);
    } else {
      for (std::size_t row = 0; row < rows; ++row)
        std::memcpy(out.data() + row_bytes * row, data.data() + stride * row, row_bytes);
    }
    return PixelOrder::bgrx;
  }
  auto convert_row = &bgr_row_portable;
#ifdef QM_X11_SSSE3
  if (vectorised && have_ssse3()) convert_row = &bgr_row_ssse3;
#else
  (void)vectorised;
#endif
  // Rows without padding between them are one long row: no short tail at the end of each.
  if (stride == row_bytes) {
    convert_row(data.data(), std::size_t{width} * rows, out.data());
  } else {
    for (std::size_t row = 0; row < rows; ++row)
      convert_row(data.data() + stride * row, width, out.data() + std::size_t{width} * 4 * row);
  }
  return PixelOrder::rgba;
}

// A shared memory segment the server writes the screen into: a sealed-off memfd, never a
// System V key another process could attach by number.
struct X11Capture::Segment {
  xcb_connection_t* conn = nullptr;
  std::uint32_t id = 0;
  void* map = MAP_FAILED;
  std::size_t size = 0;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (id != 0 && xcb_connection_has_error(conn) == 0) {
      xcb_shm_detach(conn, id);
      xcb_flush(conn);
    }
    if (map != MAP_FAILED) ::munmap(map, size);
  }

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(map), size}; }

  // Nothing when the server or the connection cannot share memory with this process.
  static std::unique_ptr<Segment> open(X11& x11, std::size_t size) {
    xcb_connection_t* conn = x11.connection();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (ext == nullptr || ext->present == 0) return nullptr;
    // Descriptors pass only over a local socket; xcb on another transport would break the connection.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(xcb_get_file_descriptor(conn), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.ss_family != AF_UNIX)
      return nullptr;
    auto version = reply_or_none<xcb_shm_query_version_reply_t>(conn, xcb_shm_query_version(conn).sequence);
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
      return nullptr;
    int fd = ::memfd_create("qm-x11-capture", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto segment = std::make_unique<Segment>();
    segment->conn = conn;
    segment->size = size;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (segment->map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)) == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    const std::uint32_t id = xcb_generate_id(conn);
    // xcb closes the descriptor once it is sent.
    auto attached = xcb_shm_attach_fd_checked(conn, id, fd, 0);
    if (!x11_flush(x11) || !checked_result(conn, attached)) return nullptr;
    segment->id = id;
    return segment;
  }
};

X11Capture::X11Capture(std::shared_ptr<X11> x11, X11CaptureMode mode) : x11_(std::move(x11)), mode_(mode) {}

X11Capture::~X11Capture() = default;

bool X11Capture::last_used_shared_memory() const {
  base::OrderedLock lock(mu_);
  return last_shared_;
}

Result<Image> X11Capture::capture() {
  Image picture;
  if (auto done = capture_into(picture); !done) return fail(done.error());
  return picture;
}

Result<SharedImage> X11Capture::capture_shared() {
  auto picture = kept_.take(x11_->width(), x11_->height());
  if (auto done = capture_into(picture.image()); !done) {
    kept_.give_back(std::move(picture));
    return fail(done.error());
  }
  return kept_.share(std::move(picture));
}

Result<void> X11Capture::capture_into(Image& picture) {
  X11& x11 = *x11_;
  if (x11.bits_per_pixel() != 24 && x11.bits_per_pixel() != 32)
    return fail(fmt::format("x11: a {}-bit screen is not supported", x11.bits_per_pixel()));
  fit_screen(x11, picture);
  if (x11.height() == 0) return {};
  if (mode_ == X11CaptureMode::automatic) {
    base::OrderedLock lock(mu_);
    if (auto shared = capture_with_segment(picture)) {
      last_shared_ = shared->has_value();
      return std::move(*shared);
    }
  }
  auto read = capture_with_get_image(picture);
  if (read) {
    base::OrderedLock lock(mu_);
    last_shared_ = false;
  }
  return read;
}

std::optional<Result<void>> X11Capture::capture_with_segment(Image& picture) {
  X11& x11 = *x11_;
  if (segment_refused_) return std::nullopt;
  const auto& layout = x11.layout();
  const std::size_t pad = std::max<std::size_t>(layout.scanline_pad / 8u, 1);
  const std::size_t stride = (std::size_t{x11.width()} * (layout.bits_per_pixel / 8u) + pad - 1) / pad * pad;
  if (!segment_) {
    segment_ = Segment::open(x11, stride * x11.height());
    if (!segment_) {
      segment_refused_ = true;
      return std::nullopt;
    }
  }
  auto* conn = x11.connection();
  const std::uint32_t width = x11.width(), segment_id = segment_->id;
  const Bands bands(conn, x11.height(), [&](std::uint32_t row, std::uint16_t rows) {
    return xcb_shm_get_image(conn, x11.root(), 0, static_cast<std::int16_t>(row), static_cast<std::uint16_t>(width),
                             rows, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_id, static_cast<std::uint32_t>(stride * row))
        .sequence;
  });
  for (std::size_t band = 0; band < bands.count; ++band) {
    auto reply = reply_of<xcb_shm_get_image_reply_t>(conn, bands.sequences[band]);
    if (!reply) {
      bands.discard_after(band);
      // A server that refuses the segment's image still answers GetImage: use that from now on,
      // unless the connection itself is gone.
      if (xcb_connection_has_error(conn) != 0) return fail(step_failure("get_image", reply.error()));
      segment_.reset();
      segment_refused_ = true;
      return std::nullopt;
    }
    // Straight from the segment into the caller's picture, as the server wrote it: one copy and
    // no pass of its own over the screen.
    const std::size_t offset = stride * bands.first_row(band);
    auto data = segment_->bytes().subspan(offset).first(std::min<std::size_t>((*reply)->size, segment_->size - offset));
    if (auto placed = bands.place(band, layout, data, picture); !placed) return placed;
  }
  return Result<void>{};
}

Result<void> X11Capture::capture_with_get_image(Image& picture) {
  X11& x11 = *x11_;
  auto* conn = x11.connection();
  const std::uint32_t width = x11.width();
  // Replies of a band each, so that one is copied out while the next crosses the socket.
  const Bands bands(conn, x11.height(), [&](std::uint32_t row, std::uint16_t rows) {
    return xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x11.root(), 0, static_cast<std::int16_t>(row),
                         static_cast<std::uint16_t>(width), rows, ~0u)
        .sequence;
  });
  for (std::size_t band = 0; band < bands.count; ++band) {
    auto reply = reply_of<xcb_get_image_reply_t>(conn, bands.sequences[band]);
    if (!reply) {
      bands.discard_after(band);
      return fail(step_failure("get_image", reply.error()));
    }
    std::span<const std::uint8_t> data(xcb_get_image_data(reply->get()),
                                       static_cast<std::size_t>(xcb_get_image_data_length(reply->get())));
    if (auto placed = bands.place(band, x11.layout(), data, picture); !placed) return placed;
  }
  return {};
}

std::optional<std::uint32_t> x11_atom(X11& x11, std::string_view name) {
  auto* conn = x11.connection();
  auto cookie = xcb_intern_atom(conn, 1, static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = reply_or_none<xcb_intern_atom_reply_t>(conn, cookie.sequence);
  if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
  return reply->atom;
}

std::optional<std::string> x11_property(X11& x11, std::uint32_t window, std::uint32_t property, std::uint32_t type) {
  auto* conn = x11.connection();
  auto cookie = xcb_get_property(conn, 0, window, property, type, 0, 1024);
  auto reply = reply_or_none<xcb_get_property_reply_t>(conn, cookie.sequence);
  if (!reply) return std::nullopt;
  auto length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
}

std::vector<std::uint32_t> x11_u32_list(std::string_view bytes) {
  std::vector<std::uint32_t> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

std::uint32_t x11_top_level(X11& x11, std::uint32_t window) {
  auto* conn = x11.connection();
  std::uint32_t w = window;
  for (int step = 0; step < 16; ++step) {
    auto reply = reply_or_none<xcb_query_tree_reply_t>(conn, xcb_query_tree(conn, w).sequence);
    if (!reply || reply->parent == XCB_NONE || reply->parent == x11.root()) return w;
    w = reply->parent;
  }
  return w;
}

std::optional<std::uint32_t> x11_active_window_id(X11& x11) {
  if (auto atom = x11_atom(x11, "_NET_ACTIVE_WINDOW")) {
    if (auto bytes = x11_property(x11, x11.root(), *atom, kAtomWindow)) {
      auto ids = x11_u32_list(*bytes);
      if (!ids.empty() && ids[0] != 0) return ids[0];
    }
  }
  auto* conn = x11.connection();
  auto focus = reply_or_none<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence);
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return x11_top_level(x11, focus->focus);
}

std::string x11_window_title(X11& x11, std::uint32_t window) {
  auto name = x11_atom(x11, "_NET_WM_NAME");
  auto utf8 = x11_atom(x11, "UTF8_STRING");
  if (name && utf8)
    if (auto bytes = x11_property(x11, window, *name, *utf8)) return qm::base::to_valid_utf8(*bytes);
  if (auto bytes = x11_property(x11, window, kAtomWmName, XCB_GET_PROPERTY_TYPE_ANY)) return qm::base::to_valid_utf8(*bytes);
  return {};
}

std::string x11_class_instance(std::string_view bytes) {
  std::string text = qm::base::to_valid_utf8(bytes);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) return text.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

std::string x11_wm_class(X11& x11, std::uint32_t window) {
  auto bytes = x11_property(x11, window, kAtomWmClass, kAtomString);
  return bytes ? x11_class_instance(*bytes) : std::string();
}

std::optional<ScreenRect> x11_window_rect(X11& x11, std::uint32_t window) {
  auto* conn = x11.connection();
  auto geometry = reply_or_none<xcb_get_geometry_reply_t>(conn, xcb_get_geometry(conn, window).sequence);
  if (!geometry) return std::nullopt;
  auto origin = reply_or_none<xcb_translate_coordinates_reply_t>(
      conn, xcb_translate_coordinates(conn, window, x11.root(), 0, 0).sequence);
  if (!origin) return std::nullopt;
  return ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

std::vector<std::uint32_t> x11_keep_window(X11& x11, const std::vector<std::uint32_t>& windows) {
  auto* conn = x11.connection();
  std::vector<std::uint32_t> kept;
  for (auto window : windows) {
    auto attributes =
        reply_or_none<xcb_get_window_attributes_reply_t>(conn, xcb_get_window_attributes(conn, window).sequence);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect) continue;
    if (!x11_window_title(x11, window).empty() || x11_property(x11, window, kAtomWmClass, kAtomString))
      kept.push_back(window);
  }
  return kept;
}

std::string x11_window_id_text(std::uint32_t window) { return fmt::format("x11:{:#x}", window); }

std::vector<WindowInfo> x11_window_info(X11& x11, std::optional<std::uint32_t> pid_atom,
                                        std::optional<std::uint32_t> active, const std::vector<std::uint32_t>& windows) {
  std::vector<WindowInfo> out;
  out.reserve(windows.size());
  for (auto window : windows) {
    WindowInfo info;
    info.id = x11_window_id_text(window);
    info.title = x11_window_title(x11, window);
    info.app = x11_wm_class(x11, window);
    info.source = "x11";
    if (pid_atom)
      if (auto bytes = x11_property(x11, window, *pid_atom, kAtomCardinal))
        if (auto values = x11_u32_list(*bytes); !values.empty()) info.pid = values[0];
    info.rect = x11_window_rect(x11, window);
    info.focused = active && (*active == window || x11_top_level(x11, *active) == window);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<WindowInfo> x11_list_windows(X11& x11) {
  auto active = x11_active_window_id(x11);
  auto pid_atom = x11_atom(x11, "_NET_WM_PID");
  std::vector<std::uint32_t> ids;
  if (auto list_atom = x11_atom(x11, "_NET_CLIENT_LIST"))
    if (auto bytes = x11_property(x11, x11.root(), *list_atom, kAtomWindow)) ids = x11_u32_list(*bytes);
  if (ids.empty()) {
    auto* conn = x11.connection();
    if (auto tree = reply_or_none<xcb_query_tree_reply_t>(conn, xcb_query_tree(conn, x11.root()).sequence)) {
      const auto* children = xcb_query_tree_children(tree.get());
      ids = x11_keep_window(x11, std::vector<std::uint32_t>(children, children + xcb_query_tree_children_length(tree.get())));
    }
  }
  return x11_window_info(x11, pid_atom, active, ids);
}

std::optional<WindowInfo> x11_active_window(X11& x11) {
  auto active = x11_active_window_id(x11);
  if (!active) return std::nullopt;
  auto window = x11_top_level(x11, *active);
  WindowInfo info;
  info.id = x11_window_id_text(window);
  info.title = x11_window_title(x11, window);
  info.app = x11_wm_class(x11, window);
  info.rect = x11_window_rect(x11, window);
  info.source = "x11";
  info.focused = true;
  return info;
}

std::optional<std::uint32_t> x11_parse_window_id(std::string_view id) {
  if (!id.starts_with("x11:0x")) return std::nullopt;
  std::string_view hex = id.substr(6);
  if (hex.starts_with('+')) hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

qm::base::Result<void> x11_focus_window(X11& x11, std::string_view id) {
  auto window = x11_parse_window_id(id);
  if (!window) return fail(fmt::format("{} is not an X11 window id", id));
  auto* conn = x11.connection();
  auto supported = x11_atom(x11, "_NET_SUPPORTED");
  auto active = x11_atom(x11, "_NET_ACTIVE_WINDOW");
  const bool asked_window_manager = supported && active && x11_property(x11, x11.root(), *supported, kAtomAtom);
  if (asked_window_manager) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = *window;
    event.type = *active;
    event.data.data32[0] = 2;  // from a pager: the window manager obeys without second-guessing
    auto cookie = xcb_send_event(conn, 0, x11.root(),
                                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                 reinterpret_cast<const char*>(&event));
    if (cookie.sequence == 0 || xcb_connection_has_error(conn)) return fail(step_failure("send_event", send_failure(conn)));
  }
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  // Checked, so that a window that is gone is reported rather than taken as focused.
  auto raise = xcb_configure_window_checked(conn, *window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  if (raise.sequence == 0 || xcb_connection_has_error(conn)) return fail(step_failure("raise", send_failure(conn)));
  auto focus = xcb_set_input_focus_checked(conn, XCB_INPUT_FOCUS_POINTER_ROOT, *window, XCB_CURRENT_TIME);
  if (focus.sequence == 0 || xcb_connection_has_error(conn))
    return fail(step_failure("set_input_focus", send_failure(conn)));
  auto flushed = x11_flush(x11);
  if (auto raised = checked_result(conn, raise); !raised) return fail(step_failure("raise", raised.error()));
  std::uint8_t refusal = 0;
  if (auto focused = checked_result(conn, focus, &refusal); !focused) {
    // A minimised window cannot take the focus yet; the window manager, asked above, maps it and
    // gives it the focus itself.
    if (!(asked_window_manager && refusal == XCB_MATCH)) return fail(step_failure("set_input_focus", focused.error()));
  }
  return flushed;
}

}  // namespace qm::desktop
