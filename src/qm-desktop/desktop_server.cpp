// The server's shared state: pixel mappings, the last screenshot, element references, the
// worker-thread queries, the listings, and the target checks every input action passes.

#include "qm-desktop/desktop_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "qm-agents/ui_label.hpp"
#include "qm-unicode/unicode_text.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-base/worker_query.hpp"

namespace qm::desktop {
namespace {

using base::fail;

template <class I>
I saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

// Used wherever a 64-bit sum or difference must be stored in a 32-bit rectangle field.
std::int32_t saturate_i64_to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// value x (target / max(source, 1)), the division first, rounded half away from zero.
double map_value(std::int64_t v, std::uint32_t target, std::uint32_t source) {
  // For example, a 1280-wide picture on a 2560-wide screen: factor = 2560 / 1280 = 2.0, so picture
  // x 640 maps to screen x 1280. A source of 0 is treated as 1, so the division never divides by
  // zero.
  const double factor = static_cast<double>(target) / static_cast<double>(std::max<std::uint32_t>(source, 1));
  return std::round(static_cast<double>(v) * factor);
}

// Keeps ASCII letters and digits, lower-cased; drops everything else.
std::string name_key(std::string_view s) {
  // For example, "History: Foo" becomes "historyfoo". Non-ASCII bytes are dropped, so accented
  // titles lose those letters.
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string newlines_as_spaces(std::string_view s) {
  // Used in element listings so that each element stays on one line.
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::optional<std::string> reason_text_of(std::optional<agents::RiskReason> r) {
  if (!r) return std::nullopt;
  return std::string(agents::reason_text(*r));
}

}  // namespace

// Picture pixels (the scaled screenshot the agent sees) become screen pixels (where input lands);
// `screen_to_picture` below is the reverse mapping.
Point picture_to_screen(const LastShot& shot, std::int64_t x, std::int64_t y) {
  return Point{saturate<std::int32_t>(map_value(x, shot.screen_width, shot.picture_width)),
               saturate<std::int32_t>(map_value(y, shot.screen_height, shot.picture_height))};
}

Point screen_to_picture(const LastShot& shot, std::int64_t x, std::int64_t y) {
  return Point{saturate<std::int32_t>(map_value(x, shot.picture_width, shot.screen_width)),
               saturate<std::int32_t>(map_value(y, shot.picture_height, shot.screen_height))};
}

// `shot.image` must be set; `take_screenshot` sets it before the shot is published.
Point capture_to_picture(const LastShot& shot, std::int64_t x, std::int64_t y) {
  return Point{saturate<std::int32_t>(map_value(x, shot.picture_width, shot.image->width)),
               saturate<std::int32_t>(map_value(y, shot.picture_height, shot.image->height))};
}

// The result is 64-bit so that region corners far outside the picture still reach `crop_image`
// unclamped.
Point64 picture_to_capture(const LastShot& shot, std::int64_t x, std::int64_t y) {
  return Point64{saturate<std::int64_t>(map_value(x, shot.image->width, shot.picture_width)),
                 saturate<std::int64_t>(map_value(y, shot.image->height, shot.picture_height))};
}

// Both corners are mapped and then subtracted, so the width is the rounded far corner minus the
// rounded near corner rather than a separately scaled width.
ScreenRect screen_rect_to_picture(const LastShot& shot, const ScreenRect& rect) {
  // Other applications report these; x + width may not fit in 32 bits.
  Point at = screen_to_picture(shot, rect.x, rect.y);
  Point far = screen_to_picture(shot, std::int64_t{rect.x} + rect.width, std::int64_t{rect.y} + rect.height);
  return ScreenRect{at.x, at.y, saturate_i64_to_i32(std::int64_t{far.x} - at.x),
                    saturate_i64_to_i32(std::int64_t{far.y} - at.y)};
}

// Replaces each newline with the visible "⏎" sign. A byte loop works for UTF-8 text because a
// newline byte never occurs inside a multi-byte character.
std::string mark_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\u23ce";
    else out.push_back(c);
  }
  return out;
}

// Only these states are shown in element listings; all others are left out.
bool is_kept_state(std::string_view state) {
  static constexpr std::string_view kKept[] = {"modal",    "active",   "focused",  "checked",   "pressed",    "selected",
                                               "expanded", "editable", "disabled", "collapsed", "insensitive"};
  return std::find(std::begin(kKept), std::end(kKept), state) != std::end(kKept);
}

// Without a shot, window rectangles are printed in raw screen pixels; with one, they are printed
// in the picture pixels that clicks use.
std::string window_lines(const std::vector<WindowInfo>& windows, const LastShot* shot) {
  std::string out;
  for (const auto& w : windows) {
    out += fmt::format("{} \"{}\" ({})", w.id, base::truncate_text(w.title, 80), w.app);
    if (w.focused) out += " [active]";
    if (w.rect) {
      ScreenRect r = shot ? screen_rect_to_picture(*shot, *w.rect) : *w.rect;
      out += fmt::format(" {},{} {}x{}", r.x, r.y, r.width, r.height);
    }
    out += '\n';
  }
  return out;
}

// `origin_x` and `origin_y` are the crop's offset in capture pixels, added back so that each row's
// position refers to the whole picture.
std::string text_lines(const std::vector<OcrWord>& words, const LastShot& shot, std::int32_t origin_x,
                       std::int32_t origin_y) {
  if (words.empty()) return "no text found";
  struct Row {
    std::int32_t key;
    std::vector<const OcrWord*> words;
  };
  std::vector<Row> rows;
  for (const auto& w : words) {
    // A word joins the first row whose key, the top of that row's first word, lies within half its
    // height, using a height of at least 8. For example, a word 20 high gives half = 10, so a word
    // at top 105 joins the row keyed 100.
    const std::int64_t half = std::max<std::int64_t>(w.height, 8) / 2;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      return std::llabs(std::int64_t{r.key} - w.top) < half;
    });
    if (row == rows.end()) rows.push_back(Row{w.top, {&w}});
    else row->words.push_back(&w);
  }
  // Rows are built in the order words arrive, so this sort, and the sort by `left` below, put the
  // output in reading order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
  std::string out;
  for (auto& row : rows) {
    std::stable_sort(row.words.begin(), row.words.end(),
                     [](const OcrWord* a, const OcrWord* b) { return a->left < b->left; });
    const OcrWord& first = *row.words.front();
    // Each row is labelled with its leftmost word's position, mapped from capture pixels to
    // picture pixels.
    Point at = capture_to_picture(shot, std::int64_t{first.left} + origin_x, std::int64_t{first.top} + origin_y);
    out += fmt::format("[{}, {}]", at.x, at.y);
    for (const OcrWord* w : row.words) out += " " + w->text;
    out += '\n';
  }
  return out;
}

// Case is folded with Unicode lower-casing. The words must be in reading order, since a match is a
// run of adjacent entries.
std::optional<ScreenRect> find_phrase(const std::vector<OcrWord>& words, std::string_view phrase) {
  std::vector<std::string> pieces;
  for (auto& piece : base::split_white_space(phrase)) pieces.push_back(unicode::lower_case(piece));
  const std::size_t k = pieces.size();
  // An empty or all-whitespace phrase, or a phrase longer than the word list, never matches.
  if (k == 0 || words.size() < k) return std::nullopt;
  for (std::size_t p = 0; p + k <= words.size(); ++p) {
    bool one_line = true;
    // Each neighbouring pair's tops must differ by less than the taller of the left word's height
    // and 8; otherwise this start position is skipped.
    for (std::size_t i = p; i + 1 < p + k && one_line; ++i) {
      const std::int64_t gap = std::llabs(std::int64_t{words[i + 1].top} - words[i].top);
      one_line = gap < std::max<std::int64_t>(words[i].height, 8);
    }
    if (!one_line) continue;
    bool match = true;
    for (std::size_t i = 0; i < k && match; ++i) {
      const std::string word = unicode::lower_case(words[p + i].text);
      // The first and last pieces only need to be contained in their words, while middle pieces
      // must match whole words. For example, "save as" matches the words "Save" and "As...".
      if (i == 0 || i + 1 == k) match = word.find(pieces[i]) != std::string::npos;
      else match = word == pieces[i];
    }
    if (!match) continue;
    // The bounds start at the extremes so that the first word sets them; the result is the box
    // around all k words.
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
    std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
    for (std::size_t i = p; i < p + k; ++i) {
      const OcrWord& w = words[i];
      x0 = std::min<std::int64_t>(x0, w.left);
      y0 = std::min<std::int64_t>(y0, w.top);
      x1 = std::max<std::int64_t>(x1, std::int64_t{w.left} + w.width);
      y1 = std::max<std::int64_t>(y1, std::int64_t{w.top} + w.height);
    }
    return ScreenRect{saturate_i64_to_i32(x0), saturate_i64_to_i32(y0), saturate_i64_to_i32(x1 - x0),
                      saturate_i64_to_i32(y1 - y0)};
  }
  return std::nullopt;
}

// The app name matches when its key contains the program's name anywhere, but a title must reduce
// to exactly one of four keys, so a document title with extra words is not counted as an own
// window.
bool is_own_window(std::string_view app, std::string_view title) {
  if (name_key(app).find("quellmark") != std::string::npos) return true;
  const std::string key = name_key(title);
  return key == "quellmark" || key == "quellmarkhistory" || key == "quellmarksettings" || key == "quellmarkconnectors";
}

// The first window with that id is returned as a copy.
std::optional<WindowInfo> find_window_by_id(const std::vector<WindowInfo>& windows, std::string_view id) {
  for (const auto& w : windows)
    if (w.id == id) return w;
  return std::nullopt;
}

std::string own_spot_text(std::string_view title) {
  return fmt::format(
      "that spot is inside Quellmark's own window ('{}'): the agent does not click it (its approval buttons are the "
      "person's)",
      title);
}

std::string own_focus_text(std::string_view title) {
  return fmt::format(
      "the window with the keyboard focus is Quellmark's own ('{}'): the agent does not type into it. Use a11y or the "
      "shell for what you need, or ask the person",
      title);
}

// Hands out numbers as a bounded recently-used table. A known element keeps its number, moves to
// the newest end and has its app updated. A new element evicts the oldest entries until below
// kCapacity, then takes the next number. Numbers come from a counter and are not reused after
// eviction, so an old reference finds nothing rather than a different element.
std::uint64_t ElementRefs::number_for(const std::string& element, const std::string& app) {
  if (auto it = by_element_.find(element); it != by_element_.end()) {
    recency_.splice(recency_.end(), recency_, it->second.recency);
    by_number_[it->second.number].app = app;
    return it->second.number;
  }
  while (by_element_.size() >= kCapacity) {
    // `recency_` and `by_element_` hold the same elements, so the oldest entry in the list is
    // always found in the map here.
    auto oldest = by_element_.find(recency_.front());
    by_number_.erase(oldest->second.number);
    by_element_.erase(oldest);
    recency_.pop_front();
  }
  const std::uint64_t number = ++last_;
  recency_.push_back(element);
  by_element_.emplace(element, Slot{number, std::prev(recency_.end())});
  by_number_.emplace(number, RefEntry{element, app});
  return number;
}

// Returns a copy, so the entry stays valid after the caller's lock is released.
std::optional<RefEntry> ElementRefs::find(std::uint64_t number) const {
  auto it = by_number_.find(number);
  if (it == by_number_.end()) return std::nullopt;
  return it->second;
}

DesktopServer::DesktopServer(Desktop backends, std::shared_ptr<const Gate> gate, std::unique_ptr<ActionLog> log,
                             ServeConfig config)
    : config_(std::move(config)), backends_(std::move(backends)), gate_(std::move(gate)), log_(std::move(log)) {}

// Returns the shared handle under the lock; the LastShot it points to is not changed after
// publication, so callers read it without the lock.
ShotHandle DesktopServer::last_screenshot() const {
  base::OrderedLock lock(shot_mu_);
  return shot_;
}

qm::base::Result<std::pair<ShotHandle, Image>> DesktopServer::take_screenshot() {
  auto captured = backends_.capture->capture_shared();
  if (!captured) return fail(captured.error());
  const std::uint32_t w = (*captured)->width, h = (*captured)->height;
  const std::optional<Size> input = backends_.input->input_size();
  // The stored image keeps full capture size; only the returned picture is scaled to `max_edge`.
  Image picture = scale_image(**captured, fit_scale(w, h, config_.max_edge).factor);

  auto shot = std::make_shared<LastShot>();
  shot->picture_width = picture.width;
  shot->picture_height = picture.height;
  // The screen size comes from the input backend when it reports one; otherwise the capture size
  // stands in for it.
  shot->screen_width = input ? input->width : w;
  shot->screen_height = input ? input->height : h;
  if (input) {
    // Aspect ratios more than 0.02 apart mean the capture spans more than the input area. For
    // example, a 3840x1080 capture (3.56) against a 1920x1080 input (1.78) sets the warning, which
    // `guard_points` later turns into a refusal.
    const double captured_aspect = static_cast<double>(w) / std::max<double>(h, 1);
    const double input_aspect = static_cast<double>(input->width) / std::max<double>(input->height, 1);
    if (std::fabs(captured_aspect - input_aspect) > 0.02)
      shot->warning = fmt::format(
          "the screenshot ({}x{}) covers more than the {}x{} screen the pointer can be placed on (more than one "
          "monitor): clicking by coordinates is not supported here yet. Use a11y_action, or the keyboard",
          w, h, input->width, input->height);
  }
  shot->image = std::move(*captured);
  ShotHandle handle = std::move(shot);
  {
    base::OrderedLock lock(shot_mu_);
    shot_ = handle;
  }
  return std::pair<ShotHandle, Image>{std::move(handle), std::move(picture)};
}

qm::base::Result<ShotHandle> DesktopServer::last_screenshot_or_take() {
  if (ShotHandle shot = last_screenshot()) return shot;
  auto taken = take_screenshot();
  if (!taken) return fail(taken.error());
  return std::move(taken->first);
}

// A fresh capture is cut, but with the mapping of the given shot, so the region is read in that
// shot's picture pixels. The returned offsets are clamped at 0 and serve as the origin for
// `text_lines`.
qm::base::Result<Cropped> DesktopServer::crop_region(const std::optional<Region>& region, const LastShot& shot) {
  auto captured = backends_.capture->capture_shared();
  if (!captured) return fail(captured.error());
  if (!region) return Cropped{std::move(*captured), 0, 0};
  const Point64 a = picture_to_capture(shot, region->x0, region->y0);
  const Point64 b = picture_to_capture(shot, region->x1, region->y1);
  auto cut = crop_image(**captured, a.x, a.y, b.x, b.y);
  if (!cut) return fail("the region is empty or outside the screen");
  return Cropped{std::make_shared<const Image>(std::move(*cut)), saturate_i64_to_i32(std::max<std::int64_t>(a.x, 0)),
                 saturate_i64_to_i32(std::max<std::int64_t>(a.y, 0))};
}

std::string DesktopServer::element_listing(const std::vector<A11yNode>& nodes, const LastShot& shot, bool tree_form) {
  std::string out;
  bool unplaced_with_actions = false;
  // The lock is held for the whole listing, so every element on it gets its number from one
  // consistent table.
  base::OrderedLock lock(refs_mu_);
  for (const auto& node : nodes) {
    const std::uint64_t number = refs_.number_for(node.ref, node.app);
    // Depth is clamped to 0..1000 and indented two spaces per level, so a bad depth cannot produce
    // a huge or negative indent.
    if (tree_form) out.append(static_cast<std::size_t>(std::clamp(node.depth, 0, 1000)) * 2, ' ');
    out += fmt::format("e{} {} \"{}\"", number, node.role, base::truncate_text(newlines_as_spaces(node.name), 80));
    if (!node.text.empty() && node.text != node.name)
      out += fmt::format(" text=\"{}\"", base::truncate_text(newlines_as_spaces(node.text), 120));
    std::string states;
    for (const auto& s : node.states) {
      if (!is_kept_state(s)) continue;
      if (!states.empty()) states += ',';
      states += s;
    }
    if (!states.empty()) out += " [" + states + "]";
    if (node.rect) {
      const ScreenRect r = screen_rect_to_picture(shot, *node.rect);
      // The centre is computed in 64 bits, since x plus half the width may not fit in 32.
      out += fmt::format(" {},{} {}x{} centre=({}, {})", r.x, r.y, r.width, r.height, std::int64_t{r.x} + r.width / 2,
                         std::int64_t{r.y} + r.height / 2);
    } else if (!node.actions.empty()) {
      unplaced_with_actions = true;
    }
    if (!node.actions.empty()) {
      out += " actions=";
      for (std::size_t i = 0; i < node.actions.size(); ++i) out += (i ? "," : "") + node.actions[i];
    }
    if (!tree_form) out += " app=" + node.app;
    out += '\n';
  }
  out += fmt::format("({} elements; coordinates are pixels of the last screenshot)\n", nodes.size());
  // The note is added once, only if some element had actions but no rectangle.
  if (unplaced_with_actions)
    out +=
        "(an element with no position has none the desktop would give: GTK 4 does not say where its elements are; "
        "reach it with a11y_action)\n";
  return out;
}

std::optional<RefEntry> DesktopServer::lookup_ref(std::string_view reference) const {
  // References look like "e12", which gives 12; anything without the leading 'e' or with
  // non-digits finds nothing.
  if (!reference.starts_with('e')) return std::nullopt;
  auto number = base::parse_unsigned(reference.substr(1), std::numeric_limits<std::uint32_t>::max());
  if (!number) return std::nullopt;
  base::OrderedLock lock(refs_mu_);
  return refs_.find(*number);
}

// Each of these worker queries runs the backend call through `answer_within` with its own name and
// time limit. The lambda copies the backend handle and its arguments instead of capturing `this`.
// An empty outer optional means no answer was given.
std::optional<std::optional<ElementInfo>> DesktopServer::element_info_on_worker(const std::string& element) {
  return base::answer_within<std::optional<ElementInfo>>(
      "qm-element-info", kElementInfoLimit, [a11y = backends_.a11y, element] { return a11y->element_info(element); });
}

std::optional<qm::base::Result<std::vector<WindowInfo>>> DesktopServer::windows_on_worker() {
  return base::answer_within<qm::base::Result<std::vector<WindowInfo>>>(
      "qm-a11y-windows", kWindowsLimit, [a11y = backends_.a11y] { return a11y->windows(); });
}

std::optional<qm::base::Result<std::vector<A11yNode>>> DesktopServer::tree_on_worker(const TreeQuery& query) {
  return base::answer_within<qm::base::Result<std::vector<A11yNode>>>(
      "qm-a11y-tree", kTreeLimit, [a11y = backends_.a11y, query] { return a11y->tree(query); });
}

std::optional<qm::base::Result<std::vector<A11yNode>>> DesktopServer::find_on_worker(const FindQuery& query) {
  return base::answer_within<qm::base::Result<std::vector<A11yNode>>>(
      "qm-a11y-find", kFindLimit, [a11y = backends_.a11y, query] { return a11y->find(query); });
}

std::optional<qm::base::Result<std::string>> DesktopServer::action_on_worker(const std::string& element,
                                                                             const std::string& action) {
  return base::answer_within<qm::base::Result<std::string>>(
      "qm-a11y-action", kActionLimit,
      [a11y = backends_.a11y, element, action] { return a11y->action(element, action); });
}

// Fails when no screenshot has been taken yet, since picture pixels cannot be mapped without one.
qm::base::Result<Point> DesktopServer::to_screen_point(Point64 point) const {
  ShotHandle shot = last_screenshot();
  if (!shot) return fail(std::string(kScreenshotFirst));
  return picture_to_screen(*shot, point.x, point.y);
}

// With no screenshot there is nothing to check, so the result is fine. A multi-monitor warning
// refuses every coordinate action. Otherwise the points are mapped to the screen and checked
// against own windows.
GuardOutcome DesktopServer::guard_points(const std::vector<Point64>& points) {
  ShotHandle shot = last_screenshot();
  if (!shot) return GuardOutcome::fine();
  if (shot->warning) return GuardOutcome::refused(*shot->warning);
  std::vector<Point> mapped;
  for (const auto& p : points) mapped.push_back(picture_to_screen(*shot, p.x, p.y));
  return own_window_guard(mapped);
}

GuardOutcome DesktopServer::own_window_guard(const std::vector<Point>& points) {
  // When the window list fails or gives no answer, the result is caution rather than refusal.
  auto listed = base::answer_within<qm::base::Result<std::vector<WindowInfo>>>(
      "qm-own-guard", kGuardLimit, [windows = backends_.windows] { return windows->list(); });
  if (!listed || !*listed) return GuardOutcome::caution();
  const auto& windows = **listed;
  // With points, a point inside any own window's rectangle is refused, whatever the stacking
  // order. With no points (typing), only the focused window is checked.
  if (!points.empty()) {
    for (const auto& p : points)
      for (const auto& w : windows)
        if (w.rect && rect_contains(*w.rect, p.x, p.y) && is_own_window(w.app, w.title))
          return GuardOutcome::refused(own_spot_text(w.title));
    return GuardOutcome::fine();
  }
  for (const auto& w : windows)
    if (w.focused && is_own_window(w.app, w.title)) return GuardOutcome::refused(own_focus_text(w.title));
  return GuardOutcome::fine();
}

qm::base::Result<TargetCheck> DesktopServer::check_target() {
  auto pointer = backends_.input->pointer_position();
  // An unknown pointer position is not an error: the check carries the "cannot tell" caution and
  // an empty target.
  if (!pointer) return TargetCheck{std::string(kCannotTell), "", std::nullopt};
  GuardOutcome guard = own_window_guard({*pointer});
  if (guard.kind == GuardOutcome::Kind::refused) return fail(guard.text);
  // The target is described at the pointer's screen position; its note comes from the risk words
  // in the element's name.
  Described described = describe_target(pointer->x, pointer->y);
  return TargetCheck{guard.caution_text(), std::move(described.target), std::move(described.note)};
}

Described DesktopServer::describe_at(Point64 point) {
  ShotHandle shot = last_screenshot();
  if (!shot) return {};
  Point screen = picture_to_screen(*shot, point.x, point.y);
  return describe_target(screen.x, screen.y);
}

Described DesktopServer::describe_target(std::int32_t x, std::int32_t y) {
  auto answer = base::answer_within<std::optional<ElementInfo>>(
      "qm-element-at", kElementAtLimit, [a11y = backends_.a11y, x, y] { return a11y->element_at(x, y); });
  // A timeout or no element under the point gives an empty description.
  if (!answer || !*answer) return {};
  const ElementInfo& e = **answer;
  if (e.name.empty()) return Described{" on a " + e.role, std::nullopt};
  return Described{fmt::format(" on '{}' ({})", base::truncate_text(e.name, 60), e.role),
                   reason_text_of(agents::classify_ui_words(e.name))};
}

std::optional<std::optional<ElementInfo>> DesktopServer::focused_on_worker() {
  return base::answer_within<std::optional<ElementInfo>>(
      "qm-focused", kFocusedLimit, [a11y = backends_.a11y] { return a11y->focused_element(); });
}

// Flattens the two levels of optional, so a timeout and "no focused element" both come back as
// nothing.
std::optional<ElementInfo> DesktopServer::focused_element_within() {
  auto answer = focused_on_worker();
  if (!answer) return std::nullopt;
  return *answer;
}

qm::base::Result<void> DesktopServer::emergency_stop_check() {
  // Everything held is released before the failure is returned, so a stopped action leaves no key
  // or button down.
  if (config_.emergency_stop && emergency_stop_on(*config_.emergency_stop)) {
    release_everything();
    return fail(std::string(kStopIsOn));
  }
  return {};
}

qm::base::Result<void> DesktopServer::wait_watching_stop(std::chrono::duration<double> duration) {
  using Clock = std::chrono::steady_clock;
  // The wait is clamped to 0..300 s, and the stop file is polled at least every 50 ms. For
  // example, 0.12 s sleeps 50, 50 and then 20 ms. A negative wait still checks the stop once
  // before it returns.
  const double seconds = std::clamp(duration.count(), 0.0, 300.0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (config_.emergency_stop && emergency_stop_on(*config_.emergency_stop)) {
      release_everything();
      return fail(std::string(kStopWhileWaiting));
    }
    const auto now = Clock::now();
    if (now >= deadline) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

// The backend releases its input first, then the recorded left-button state is cleared to match.
void DesktopServer::release_everything() {
  backends_.input->release_all();
  set_left_button(false);
}

// `input_mu_` guards `left_held_`, so holding and releasing can be recorded from different
// threads.
void DesktopServer::set_left_button(bool held) {
  base::OrderedLock lock(input_mu_);
  left_held_ = held;
}

bool DesktopServer::left_button_held() const {
  base::OrderedLock lock(input_mu_);
  return left_held_;
}

}  // namespace qm::desktop
