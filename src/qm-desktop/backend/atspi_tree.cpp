// The walk over the elements of an application and the tree question built on it.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "qm-base/utf8.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-unicode/unicode_text.hpp"

namespace qm::desktop {

namespace {

// Texts are cut at the source: GetText never asks for more.
constexpr std::int32_t kTextLimit = 300;

bool offers(const std::vector<std::string>& interfaces, std::string_view name) {
  return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

struct Pending {
  std::string bus_name;
  std::string path;
  std::uint32_t depth = 0;
};

}  // namespace

void walk_tree(base::Deadline deadline, std::uint32_t max_depth, bool visible_only, const std::shared_ptr<BusConnection>& bus,
               const std::string& bus_name, const std::string& path, const std::string& app_name, const NodeVisitor& visitor) {
  std::vector<Pending> stack{{bus_name, path, 0}};
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (deadline.expired()) return;

    auto accessible = accessible_proxy(bus, entry.bus_name, entry.path);
    if (!accessible) continue;

    // The facts every element has go out together; those that depend on its interfaces follow
    // in a second round, its text in a third. Each call keeps its own limit and outcome.
    Outcome<std::uint32_t> role_number;
    Outcome<std::string> name, description;
    Outcome<std::uint64_t> states;
    Outcome<std::vector<std::string>> interfaces;
    Outcome<std::vector<ObjectRef>> listed;
    CallBatch first;
    first.add(get_role(*accessible), role_number);
    first.add(qm::desktop::name(*accessible), name);
    first.add(qm::desktop::description(*accessible), description);
    first.add(get_state(*accessible), states);
    first.add(get_interfaces(*accessible), interfaces);
    first.add(get_children(*accessible), listed);
    first.run();

    if (!answered(role_number)) continue;
    auto role = role_name(std::get<0>(role_number));
    if (!role) continue;  // a number past the table reads as a failed GetRole
    if (std::holds_alternative<NoAnswer>(name)) continue;
    if (!answered(states) || !answered(interfaces)) continue;

    A11yNode node;
    if (auto* value = std::get_if<std::string>(&name)) node.name = std::move(*value);
    if (auto* value = std::get_if<std::string>(&description)) node.description = std::move(*value);
    std::uint64_t state_set = std::get<0>(states);
    const auto& offered = std::get<0>(interfaces);
    bool shown = (state_set & kStateShowing) != 0 && (state_set & kStateVisible) != 0;

    Outcome<Rect32> extents = NoAnswer{};
    Outcome<std::vector<std::string>> actions = NoAnswer{};
    Outcome<std::int32_t> count = NoAnswer{};
    std::optional<BusProxy> text;
    CallBatch second;
    if (offers(offered, "org.a11y.atspi.Component"))
      if (auto component = component_proxy(bus, entry.bus_name, entry.path)) second.add(get_extents(*component), extents);
    if (offers(offered, "org.a11y.atspi.Action"))
      if (auto action = action_proxy(bus, entry.bus_name, entry.path)) second.add(get_actions(*action), actions);
    if (offers(offered, "org.a11y.atspi.Text"))
      if (auto made = text_proxy(bus, entry.bus_name, entry.path)) {
        text = std::move(*made);
        second.add(character_count(*text), count);
      }
    second.run();

    if (auto* r = std::get_if<Rect32>(&extents)) {
      // A child at the origin is most often one that the toolkit never placed.
      bool origin = r->x == 0 && r->y == 0;
      if (r->width >= 1 && r->height >= 1 && !(origin && entry.depth >= 2)) node.rect = ScreenRect{r->x, r->y, r->width, r->height};
    }
    if (auto* names = std::get_if<std::vector<std::string>>(&actions)) node.actions = std::move(*names);
    if (auto* n = std::get_if<std::int32_t>(&count); n && *n >= 1) {
      auto content = a11y_call(get_text(*text, 0, std::min(*n, kTextLimit)));
      // An application may answer more than it was asked for.
      if (auto* value = std::get_if<std::string>(&content))
        node.text = std::string(base::first_chars(*value, static_cast<std::size_t>(kTextLimit)));
    }

    node.states = state_names(state_set);
    std::sort(node.states.begin(), node.states.end());

    std::vector<ObjectRef> children;
    if (auto* value = std::get_if<std::vector<ObjectRef>>(&listed)) children = std::move(*value);
    std::erase_if(children, [](const ObjectRef& child) { return child.bus_name.empty(); });

    node.ref = fmt::format("{}|{}", entry.bus_name, entry.path);
    node.role = std::string(*role);
    node.app = app_name;
    node.depth = static_cast<std::int32_t>(std::min<std::uint32_t>(entry.depth, INT32_MAX));

    // The start element is always handed over, whatever it shows.
    if (visible_only && entry.depth != 0 && !shown) continue;
    if (!visitor(std::move(node))) return;
    if (entry.depth < max_depth) {
      for (auto child = children.rbegin(); child != children.rend(); ++child)
        stack.push_back(Pending{std::move(child->bus_name), std::move(child->path), entry.depth + 1});
    }
  }
}

bool keep_in_tree(const A11yNode& node) {
  if (!node.name.empty() || !node.text.empty() || !node.actions.empty()) return true;
  static constexpr std::array<std::string_view, 16> kAlwaysShown = {
      "alert",      "application", "check box", "dialog",       "entry",       "file chooser", "frame", "menu bar",
      "password text", "radio button", "slider", "spin button", "status bar", "text",         "tool bar", "window"};
  return std::find(kAlwaysShown.begin(), kAlwaysShown.end(), node.role) != kAlwaysShown.end();
}

bool matches_filter(std::string_view field, const std::optional<std::string>& filter) {
  if (!filter) return true;
  return unicode::lower_case(field).find(unicode::lower_case(*filter)) != std::string::npos;
}

base::Result<std::vector<A11yNode>> Atspi::tree(const TreeQuery& query) {
  auto apps = registry_applications();
  if (!apps) return base::fail(apps.error());
  std::vector<A11yNode> result;
  for (const ObjectRef& app : *apps) {
    if (result.size() >= query.max_nodes) break;
    std::string app_name = application_name(app);
    if (!matches_filter(app_name, query.app)) continue;

    // Elements not worth showing vanish, and their descendants hang under the nearest kept
    // ancestor: a record's depth becomes the number of its kept ancestors.
    std::vector<A11yNode> kept;
    std::vector<std::uint32_t> depths;
    auto room = [&] { return kept.size() + result.size() < query.max_nodes; };
    NodeVisitor visitor = [&](A11yNode node) {
      if (node.role == "application") return true;
      auto walked = static_cast<std::uint32_t>(node.depth);
      while (!depths.empty() && depths.back() >= walked) depths.pop_back();
      if (keep_in_tree(node)) {
        node.depth = static_cast<std::int32_t>(depths.size());
        depths.push_back(walked);
        kept.push_back(std::move(node));
      }
      return room();
    };
    walk_tree(base::Deadline::after(tree_time_per_application), query.max_depth, query.visible_only, accessibility_bus_,
              app.bus_name, app.path, app_name, visitor);
    std::move(kept.begin(), kept.end(), std::back_inserter(result));
  }
  return result;
}

base::Result<std::vector<Atspi::TopLevel>> Atspi::top_level_elements() const {
  auto apps = registry_applications();
  if (!apps) return base::fail(apps.error());
  std::vector<TopLevel> out;
  for (const ObjectRef& app : *apps) {
    auto accessible = accessible_proxy(accessibility_bus_, app.bus_name, app.path);
    if (!accessible) continue;
    auto children = a11y_call(get_children(*accessible));
    auto* list = std::get_if<std::vector<ObjectRef>>(&children);
    if (list == nullptr) continue;
    for (ObjectRef& child : *list) {
      if (child.bus_name.empty()) continue;
      TopLevel entry{std::move(child), std::nullopt};
      if (auto component = component_proxy(accessibility_bus_, entry.ref.bus_name, entry.ref.path)) {
        auto extents = a11y_call(get_extents(*component));
        if (auto* r = std::get_if<Rect32>(&extents); r && r->width >= 1 && r->height >= 1) entry.extents = *r;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace qm::desktop
