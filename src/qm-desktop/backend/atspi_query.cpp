// The narrower element questions: search, the element under a point, the focused element, what
// a known element is, and performing an element's action.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-unicode/unicode_text.hpp"

namespace qm::desktop {

namespace {

// The limit 0 of a search stands for this many.
constexpr std::size_t kDefaultFindLimit = 20;
// find starts a fresh deadline for each application, so a whole search can take this long times
// the number of applications walked.
constexpr std::chrono::seconds kFindTimePerApplication{6};
constexpr std::uint32_t kFindDepth = 30;
// Only the active top-level window is walked, with this budget and depth.
constexpr std::chrono::seconds kFocusWalkTime{3};
constexpr std::uint32_t kFocusDepth = 25;
// A toolkit that keeps answering with a new child cannot hold the point question forever.
constexpr int kMostDescents = 12;

// The role word and the name of one element; nothing when its role cannot be read or its name
// read times out.
std::optional<ElementInfo> role_and_name(const std::shared_ptr<BusConnection>& bus, const ObjectRef& element) {
  // Fails on a bad proxy, an unanswered role, or a role number past the table. A failed name read
  // still returns the role with an empty name; only a name read that got no answer drops the
  // element.
  auto accessible = accessible_proxy(bus, element.bus_name, element.path);
  if (!accessible) return std::nullopt;
  auto role_number = a11y_call(get_role(*accessible));
  if (!answered(role_number)) return std::nullopt;
  auto role = role_name(std::get<0>(role_number));
  if (!role) return std::nullopt;
  auto read = a11y_call(name(*accessible));
  if (std::holds_alternative<NoAnswer>(read)) return std::nullopt;
  ElementInfo info{std::string(*role), {}};
  if (auto* value = std::get_if<std::string>(&read)) info.name = std::move(*value);
  return info;
}

}  // namespace

NodeVisitor find_visitor(const FindQuery& query, std::vector<A11yNode>& found, const std::vector<A11yNode>& result,
                         std::size_t limit) {
  return [&query, &found, &result, limit](A11yNode node) {
    // An element's text is matched only when a name filter is set.
    bool name_ok = matches_filter(node.name, query.name) || matches_filter(node.description, query.name) ||
                   (query.name && matches_filter(node.text, query.name));
    bool role_ok = matches_filter(node.role, query.role);
    // A query with neither a name nor a role filter collects nothing.
    if (name_ok && role_ok && (query.name || query.role)) found.push_back(std::move(node));
    // Counts results from earlier applications too, so the walk is told no more are wanted once
    // the overall limit is reached.
    return found.size() + result.size() < limit;
  };
}

base::Result<std::vector<A11yNode>> Atspi::find(const FindQuery& query) {
  // For example, a limit of 0 searches for up to 20 matches.
  std::size_t limit = query.limit == 0 ? kDefaultFindLimit : query.limit;
  auto apps = registry_applications();
  // A failed registry listing fails the whole search.
  if (!apps) return base::fail(apps.error());
  std::vector<A11yNode> result;
  for (const ObjectRef& app : *apps) {
    if (result.size() >= limit) break;
    std::string app_name = application_name(app);
    if (!matches_filter(app_name, query.app)) continue;
    std::vector<A11yNode> found;
    walk_tree(base::Deadline::after(kFindTimePerApplication), kFindDepth, true, accessibility_bus_, app.bus_name, app.path,
              app_name, find_visitor(query, found, result, limit));
    // Matches are appended in application order, after each application's walk ends.
    std::move(found.begin(), found.end(), std::back_inserter(result));
  }
  return result;
}

std::optional<ElementInfo> Atspi::element_at(std::int32_t x, std::int32_t y) {
  auto tops = top_level_elements();
  if (!tops) return std::nullopt;
  std::vector<WindowCandidate> candidates;
  candidates.reserve(tops->size());
  for (auto& top : *tops) {
    std::optional<ScreenRect> rect;
    if (top.extents) rect = ScreenRect{top.extents->x, top.extents->y, top.extents->width, top.extents->height};
    candidates.push_back(WindowCandidate{std::move(top.ref.bus_name), std::move(top.ref.path), rect});
  }
  auto chosen = window_at_point(candidates, x, y);
  if (!chosen) return std::nullopt;

  ObjectRef current{chosen->bus_name, chosen->path};
  // Each step asks the current element which child lies under the point, descending until there is
  // no deeper child.
  for (int step = 0; step < kMostDescents; ++step) {
    auto component = component_proxy(accessibility_bus_, current.bus_name, current.path);
    if (!component) return std::nullopt;
    auto hit = a11y_call(get_accessible_at_point(*component, x, y));
    // A lost step loses the whole answer: the element reached so far is not what lies there.
    if (!answered(hit)) return std::nullopt;
    ObjectRef& next = std::get<0>(hit);
    // A null reply of either form has an empty bus name and means no deeper child. The same
    // element answering again would loop, so both cases stop here. After twelve steps the element
    // reached is used.
    if (next.bus_name.empty() || next == current) break;
    current = std::move(next);
  }
  return role_and_name(accessibility_bus_, current);
}

NodeVisitor focus_visitor(std::optional<ElementInfo>& answer) {
  return [&answer](A11yNode node) {
    // Continues the walk until the first element whose states include "focused", then stops it.
    if (std::find(node.states.begin(), node.states.end(), "focused") == node.states.end()) return true;
    answer = ElementInfo{std::move(node.role), std::move(node.name)};
    return false;
  };
}

std::optional<ElementInfo> Atspi::focused_element() {
  auto tops = top_level_elements();
  if (!tops) return std::nullopt;
  const ObjectRef* active = nullptr;
  // Top-level elements are asked one at a time. Any that cannot be reached or do not answer are
  // skipped, and the first with the active bit is walked.
  for (const auto& top : *tops) {
    auto accessible = accessible_proxy(accessibility_bus_, top.ref.bus_name, top.ref.path);
    if (!accessible) continue;
    auto states = a11y_call(get_state(*accessible));
    if (answered(states) && (std::get<0>(states) & kStateActive) != 0) {
      // The pointer stays valid because tops lives until the end of this function.
      active = &top.ref;
      break;
    }
  }
  if (active == nullptr) return std::nullopt;
  std::optional<ElementInfo> answer;
  walk_tree(base::Deadline::after(kFocusWalkTime), kFocusDepth, true, accessibility_bus_, active->bus_name, active->path, "",
            focus_visitor(answer));
  return answer;
}

std::optional<ElementInfo> Atspi::element_info(const std::string& ref) {
  // A text without a bar names no element: nothing goes on the bus.
  auto element = split_element_ref(ref);
  if (!element) return std::nullopt;
  return role_and_name(accessibility_bus_, *element);
}

base::Result<std::size_t> choose_action(const std::vector<std::string>& actions, std::string_view requested) {
  // A requested name is trimmed and compared case-insensitively for exact equality. If nothing
  // matches, the error lists what the element offers.
  std::string wanted = unicode::lower_case(base::trim_white_space(requested));
  if (!wanted.empty()) {
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (unicode::lower_case(actions[i]) == wanted) return i;
    return base::fail(fmt::format("no action {}; this element has: {}", requested, fmt::join(actions, ", ")));
  }
  static constexpr std::array<std::string_view, 6> kDefaults = {"click", "press", "activate", "toggle", "select", "open"};
  // With no request, the usual words are tried in this priority order, whatever their position in
  // the list. For example, {"expand", "Press"} picks index 1. If none of them matches, the first
  // action is used.
  for (std::string_view usual : kDefaults)
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (base::ascii_iequals(actions[i], usual)) return i;
  return std::size_t{0};
}

base::Result<std::string> Atspi::action(const std::string& ref, const std::string& requested) {
  // A text without a bar names no element: nothing goes on the bus.
  auto element = split_element_ref(ref);
  if (!element) return base::fail(fmt::format("{} is not an element id", ref));
  auto proxy = action_proxy(accessibility_bus_, element->bus_name, element->path);
  if (!proxy) return base::fail(proxy.error());

  auto listed = a11y_call(get_actions(*proxy));
  if (std::holds_alternative<NoAnswer>(listed)) return base::fail(std::string(kApplicationDidNotAnswer));
  if (auto* failed = std::get_if<CallFailed>(&listed))
    return base::fail(fmt::format("this element has no actions ({})", failed->message));
  const auto& actions = std::get<0>(listed);
  // Checked here because choose_action falls back to index 0, which needs at least one action.
  if (actions.empty()) return base::fail("this element offers no action");

  auto chosen = choose_action(actions, requested);
  if (!chosen) return base::fail(chosen.error());
  const std::string& action_name = actions[*chosen];

  // The chosen position goes out as DoAction's int32 index.
  auto done = a11y_call(do_action(*proxy, static_cast<std::int32_t>(*chosen)));
  if (std::holds_alternative<NoAnswer>(done)) return base::fail(std::string(kApplicationDidNotAnswer));
  if (auto* failed = std::get_if<CallFailed>(&done)) return base::fail(fmt::format("accessibility bus: {}", failed->message));
  // A false reply means the application declined, which is reported separately from a bus failure.
  if (!std::get<0>(done)) return base::fail(fmt::format("the application refused the action {}", action_name));
  return fmt::format("{} done", action_name);
}

}  // namespace qm::desktop
