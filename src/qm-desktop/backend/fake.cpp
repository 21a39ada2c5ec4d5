#include "qm-desktop/backend/fake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qm-base/ascii.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {
namespace {

using qm::base::ascii_lower;
using qm::base::fail;

// ["click", "press"], as the action error shows what an element offers.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += qm::base::quote_for_message(names[i]);
  }
  return out + "]";
}

}  // namespace

qm::base::Result<Image> FakeCapture::capture() {
  base::OrderedLock lock(mu_);
  ++captures_;
  if (failure_) return fail(*failure_);
  if (frames_.empty()) return fail("no frame");
  if (frames_.size() == 1) return frames_.front();
  Image first = std::move(frames_.front());
  frames_.erase(frames_.begin());
  return first;
}

std::uint32_t FakeCapture::captures() const {
  base::OrderedLock lock(mu_);
  return captures_;
}

void FakeCapture::set_frames(std::vector<Image> frames) {
  base::OrderedLock lock(mu_);
  frames_ = std::move(frames);
}

void FakeCapture::set_failure(std::optional<std::string> failure) {
  base::OrderedLock lock(mu_);
  failure_ = std::move(failure);
}

qm::base::Result<void> FakeInput::record_event(std::string line) {
  base::OrderedLock lock(mu_);
  if (fail_after_ && events_.size() >= *fail_after_) return fail("injected failure");
  events_.push_back(std::move(line));
  return {};
}

qm::base::Result<void> FakeInput::move_to(std::int32_t x, std::int32_t y) {
  if (auto r = record_event(fmt::format("move {} {}", x, y)); !r) return r;
  base::OrderedLock lock(mu_);
  pointer_ = Point{x, y};
  return {};
}

qm::base::Result<void> FakeInput::button(MouseButton button, bool down) {
  return record_event(fmt::format("button {} {}", mouse_button_word(button), down ? "down" : "up"));
}

qm::base::Result<void> FakeInput::scroll(std::int32_t dx, std::int32_t dy) {
  return record_event(fmt::format("scroll {} {}", dx, dy));
}

qm::base::Result<void> FakeInput::key(std::uint32_t keysym, bool down) {
  return record_event(fmt::format("key {:#x} {}", keysym, down ? "down" : "up"));
}

qm::base::Result<void> FakeInput::type_char(char32_t c) {
  std::string line = "char ";
  qm::base::append_utf8(line, c);
  return record_event(std::move(line));
}

qm::base::Result<Point> FakeInput::pointer_position() {
  base::OrderedLock lock(mu_);
  return pointer_;
}

std::optional<Size> FakeInput::input_size() {
  base::OrderedLock lock(mu_);
  return input_size_;
}

void FakeInput::release_all() {
  base::OrderedLock lock(mu_);
  events_.emplace_back("release_all");
}

std::vector<std::string> FakeInput::events() const {
  base::OrderedLock lock(mu_);
  return events_;
}

void FakeInput::set_fail_after(std::optional<std::size_t> n) {
  base::OrderedLock lock(mu_);
  fail_after_ = n;
}

void FakeInput::set_input_size(std::optional<Size> size) {
  base::OrderedLock lock(mu_);
  input_size_ = size;
}

qm::base::Result<std::vector<WindowInfo>> FakeWindows::list() {
  base::OrderedLock lock(mu_);
  return windows_;
}

qm::base::Result<void> FakeWindows::focus(const std::string& id) {
  base::OrderedLock lock(mu_);
  const bool known = std::any_of(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.id == id; });
  if (!known) return fail(fmt::format("no window {}", id));
  focus_requests_.push_back(id);
  return {};
}

qm::base::Result<std::optional<WindowInfo>> FakeWindows::active() {
  base::OrderedLock lock(mu_);
  return find_focused_window(windows_);
}

std::vector<std::string> FakeWindows::focus_requests() const {
  base::OrderedLock lock(mu_);
  return focus_requests_;
}

A11yBusStatus FakeAccessibility::status() {
  base::OrderedLock lock(mu_);
  return A11yBusStatus{1, "fake", reachable_, reachable_};
}

qm::base::Result<std::vector<A11yNode>> FakeAccessibility::tree(const TreeQuery& query) {
  {
    base::OrderedLock lock(mu_);
    if (!reachable_) return fail("the accessibility bus is not reachable");
  }
  std::vector<A11yNode> out;
  for (const auto& node : nodes_) {
    if (out.size() >= query.max_nodes) break;
    if (node.depth < 0 || static_cast<std::uint32_t>(node.depth) > query.max_depth) continue;
    if (query.app && node.app.find(*query.app) == std::string::npos) continue;
    out.push_back(node);
  }
  return out;
}

qm::base::Result<std::vector<A11yNode>> FakeAccessibility::find(const FindQuery& query) {
  const std::size_t limit = query.limit == 0 ? 20 : query.limit;
  std::optional<std::string> name, role;
  if (query.name) name = ascii_lower(*query.name);
  if (query.role) role = ascii_lower(*query.role);
  std::vector<A11yNode> out;
  for (const auto& node : nodes_) {
    if (out.size() >= limit) break;
    bool name_ok = !name || ascii_lower(node.name).find(*name) != std::string::npos ||
                   ascii_lower(node.text).find(*name) != std::string::npos;
    bool role_ok = !role || ascii_lower(node.role).find(*role) != std::string::npos;
    if (name_ok && role_ok) out.push_back(node);
  }
  return out;
}

qm::base::Result<std::string> FakeAccessibility::action(const std::string& ref, const std::string& action) {
  auto node = std::find_if(nodes_.begin(), nodes_.end(), [&](const A11yNode& n) { return n.ref == ref; });
  if (node == nodes_.end()) return fail(fmt::format("no element {}", ref));
  std::optional<std::string> chosen;
  if (action.empty()) {
    if (!node->actions.empty()) chosen = node->actions.front();
  } else if (std::find(node->actions.begin(), node->actions.end(), action) != node->actions.end()) {
    chosen = action;
  }
  if (!chosen) return fail(fmt::format("'{}' has no action {} (it has {})", node->name, action, quoted_list(node->actions)));
  {
    base::OrderedLock lock(mu_);
    action_log_.emplace_back(ref, *chosen);
  }
  return fmt::format("{} on '{}'", *chosen, node->name);
}

std::optional<ElementInfo> FakeAccessibility::element_at(std::int32_t x, std::int32_t y) {
  {
    base::OrderedLock lock(mu_);
    if (point_override_) return point_override_;
  }
  const A11yNode* best = nullptr;
  std::uint64_t best_area = 0;
  for (const auto& node : nodes_) {
    if (!node.rect || !rect_contains(*node.rect, x, y)) continue;
    std::uint64_t area = rect_area(*node.rect);
    if (!best || area < best_area) best = &node, best_area = area;
  }
  if (!best) return std::nullopt;
  return ElementInfo{best->role, best->name};
}

std::optional<ElementInfo> FakeAccessibility::element_info(const std::string& ref) {
  for (const auto& node : nodes_)
    if (node.ref == ref) return ElementInfo{node.role, node.name};
  return std::nullopt;
}

qm::base::Result<std::vector<WindowInfo>> FakeAccessibility::windows() {
  std::vector<WindowInfo> out;
  for (const auto& node : nodes_)
    if (node.depth == 0) out.push_back(WindowInfo{node.ref, node.name, node.app, "fake", std::nullopt, node.rect, true});
  return out;
}

std::vector<std::pair<std::string, std::string>> FakeAccessibility::action_log() const {
  base::OrderedLock lock(mu_);
  return action_log_;
}

void FakeAccessibility::set_point_override(std::optional<ElementInfo> info) {
  base::OrderedLock lock(mu_);
  point_override_ = std::move(info);
}

void FakeAccessibility::set_reachable(bool reachable) {
  base::OrderedLock lock(mu_);
  reachable_ = reachable;
}

qm::base::Result<void> FakeOcr::check() {
  if (!available_) return fail("tesseract is not installed");
  return {};
}

qm::base::Result<std::vector<OcrWord>> FakeOcr::recognize(const Image&) {
  if (!available_) return fail("tesseract is not installed");
  return words_;
}

qm::base::Result<std::string> FakeSpeech::speak(const std::string& text) {
  base::OrderedLock lock(mu_);
  spoken_.push_back(text);
  return std::string("fake");
}

std::vector<std::string> FakeSpeech::spoken() const {
  base::OrderedLock lock(mu_);
  return spoken_;
}

qm::base::Result<std::string> FakeA11ySetting::get(const std::string& schema, const std::string& key) {
  base::OrderedLock lock(mu_);
  auto it = values_.find({schema, key});
  return it == values_.end() ? std::string("false") : it->second;
}

qm::base::Result<void> FakeA11ySetting::set(const std::string& schema, const std::string& key,
                                            const std::string& value) {
  base::OrderedLock lock(mu_);
  set_log_.emplace_back(schema, key, value);
  values_[{schema, key}] = value;
  return {};
}

std::vector<std::tuple<std::string, std::string, std::string>> FakeA11ySetting::set_log() const {
  base::OrderedLock lock(mu_);
  return set_log_;
}

std::shared_ptr<FakeCapture> fake_screenshot() {
  Image image = filled_image(1280, 800, 0x00342c28);  // 40, 44, 52
  for (std::uint32_t y = 300; y < 340; ++y)
    for (std::uint32_t x = 400; x < 560; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
      p[0] = 80, p[1] = 160, p[2] = 255, p[3] = 255;
    }
  std::vector<Image> frames;
  frames.push_back(std::move(image));
  return std::make_shared<FakeCapture>(std::move(frames));
}

std::shared_ptr<FakeWindows> fake_windows() {
  return std::make_shared<FakeWindows>(std::vector<WindowInfo>{
      {"w1", "Settings", "gnome-control-center", "fake", 4242, ScreenRect{100, 80, 900, 640}, true},
      {"w2", "Terminal", "gnome-terminal", "fake", 4300, std::nullopt, false},
  });
}

A11yNode fake_node(std::string ref, std::string role, std::string name, std::int32_t depth, std::optional<ScreenRect> rect,
                   std::vector<std::string> actions) {
  A11yNode node;
  node.ref = std::move(ref);
  node.role = std::move(role);
  node.name = std::move(name);
  node.states = {"showing", "visible", "enabled"};
  node.actions = std::move(actions);
  node.app = "gnome-control-center";
  node.rect = rect;
  node.depth = depth;
  return node;
}

std::shared_ptr<FakeAccessibility> fake_tree() {
  std::vector<A11yNode> nodes = {
      fake_node("fake|/w", "frame", "Settings", 0, ScreenRect{100, 80, 900, 640}, {}),
      fake_node("fake|/appearance", "list item", "Appearance", 1, ScreenRect{110, 200, 200, 36}, {"click"}),
      fake_node("fake|/dark", "toggle button", "Dark style", 1, ScreenRect{400, 300, 160, 40}, {"click"}),
      fake_node("fake|/delete", "push button", "Delete account", 1, ScreenRect{700, 600, 120, 32}, {"click"}),
  };
  return std::make_shared<FakeAccessibility>(std::move(nodes), ElementInfo{"toggle button", "Dark style"});
}

Desktop fake_desktop() {
  Desktop d;
  d.description = "fake desktop (data only)";
  d.capture = fake_screenshot();
  d.input = std::make_shared<FakeInput>();
  d.windows = fake_windows();
  d.a11y = fake_tree();
  d.ocr = std::make_shared<FakeOcr>(std::vector<OcrWord>{}, false);
  d.speech = std::make_shared<FakeSpeech>();
  d.a11y_setting = std::make_shared<FakeA11ySetting>();
  d.is_fake = true;
  return d;
}

}  // namespace qm::desktop
