#pragma once
// The accessibility backend over AT-SPI: the session bus for the status, the accessibility bus
// for every element question, and the walk that reads the elements of the running applications.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-desktop/backend/atspi_call.hpp"
#include "qm-desktop/desktop.hpp"
#include "qm-desktop/system.hpp"

namespace qm::desktop {

inline constexpr std::string_view kAccessibilityBusAnswers = "the accessibility bus answers";
inline constexpr std::string_view kRegistryDidNotAnswer = "the accessibility registry did not answer";
inline constexpr std::string_view kApplicationDidNotAnswer = "the application did not answer";

// The session bus's address as a D-Bus client finds it: DBUS_SESSION_BUS_ADDRESS, else the bus
// socket in XDG_RUNTIME_DIR; nothing when neither is set.
std::optional<std::string> session_bus_address(const EnvLookup& env);

class Atspi final : public AccessibilityBackend {
 public:
  Atspi(std::shared_ptr<BusConnection> accessibility_bus, std::shared_ptr<BusConnection> session_bus)
      : accessibility_bus_(std::move(accessibility_bus)), session_bus_(std::move(session_bus)) {}

  std::string name() const override { return "atspi"; }
  A11yBusStatus status() override;
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> tree(const TreeQuery& query) override;
  qm::base::Result<std::vector<A11yNode>> find(const FindQuery& query) override;
  [[nodiscard]] qm::base::Result<std::string> action(const std::string& ref, const std::string& action) override;
  std::optional<ElementInfo> element_at(std::int32_t x, std::int32_t y) override;
  std::optional<ElementInfo> focused_element() override;
  std::optional<ElementInfo> element_info(const std::string& ref) override;
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> windows() override;

  const std::shared_ptr<BusConnection>& accessibility_bus() const noexcept { return accessibility_bus_; }

  // The applications registered on the accessibility bus, in the registry's order.
  [[nodiscard]] qm::base::Result<std::vector<ObjectRef>> registry_applications() const;
  // An application's name; empty when it cannot be read.
  std::string application_name(const ObjectRef& app) const;
  // The children of every application, with their screen rectangles where they have one.
  struct TopLevel {
    ObjectRef ref;
    std::optional<Rect32> extents;
  };
  [[nodiscard]] qm::base::Result<std::vector<TopLevel>> top_level_elements() const;

  // How long each application's walk in `tree` may take.
  std::chrono::milliseconds tree_time_per_application{std::chrono::seconds(6)};

 private:
  std::shared_ptr<BusConnection> accessibility_bus_;
  std::shared_ptr<BusConnection> session_bus_;
};

namespace A11y {
// Opens the session bus at `session_address`, asks org.a11y.Bus for the accessibility bus and
// opens that too. Asks nothing of the registry. Each opening waits at most 5 s.
[[nodiscard]] qm::base::Result<std::shared_ptr<Atspi>> connect(const std::optional<std::string>& session_address);
}  // namespace A11y

// Gives the keyboard focus to one window element through GrabFocus.
[[nodiscard]] qm::base::Result<void> atspi_focus(Atspi& atspi, const std::string& bus_name, const std::string& path);
// The same for the window id's part after "atspi:", cut at its first "|"; a text without a bar
// fails before anything goes on the bus.
[[nodiscard]] qm::base::Result<void> focus_atspi_window(Atspi& atspi, const std::string& element);

// Connecting as the doctor does, on the process's own environment.
[[nodiscard]] qm::base::Result<std::shared_ptr<Atspi>> a11y_status_blocking();

// Proxies of one element's AT-SPI interfaces; failing with "accessibility bus: {}".
[[nodiscard]] qm::base::Result<BusProxy> accessible_proxy(const std::shared_ptr<BusConnection>& bus,
                                                          const std::string& bus_name, const std::string& path);
[[nodiscard]] qm::base::Result<BusProxy> action_proxy(const std::shared_ptr<BusConnection>& bus,
                                                      const std::string& bus_name, const std::string& path);
[[nodiscard]] qm::base::Result<BusProxy> component_proxy(const std::shared_ptr<BusConnection>& bus,
                                                         const std::string& bus_name, const std::string& path);
[[nodiscard]] qm::base::Result<BusProxy> text_proxy(const std::shared_ptr<BusConnection>& bus,
                                                    const std::string& bus_name, const std::string& path);

// An element reference cut at its first "|": bus name before, object path after; nothing
// without a bar.
std::optional<ObjectRef> split_element_ref(const std::string& ref);

// Receives each record of a walk; false stops the walk.
using NodeVisitor = std::function<bool(A11yNode)>;

// Visits the elements below a start element, depth first, parents before children, reading up
// to ten facts of each. Never fails: what cannot be read is skipped or left empty. The deadline
// is tested before each element.
void walk_tree(base::Deadline deadline, std::uint32_t max_depth, bool visible_only, const std::shared_ptr<BusConnection>& bus,
               const std::string& bus_name, const std::string& path, const std::string& app_name, const NodeVisitor& visitor);

// Whether a record is worth showing in the tree.
bool keep_in_tree(const A11yNode& node);

// Whether the field holds the filter, both lower-cased; no filter matches everything.
bool matches_filter(std::string_view field, const std::optional<std::string>& filter);

// The visitor of `find`: keeps the records that match the query in `found` and goes on while
// `found` and the earlier applications' `result` together hold fewer than `limit`.
NodeVisitor find_visitor(const FindQuery& query, std::vector<A11yNode>& found, const std::vector<A11yNode>& result,
                         std::size_t limit);
// The visitor of `focused_element`: the role and name of the first focused record, then stop.
NodeVisitor focus_visitor(std::optional<ElementInfo>& answer);

// Which of an element's actions a request means: the position of the first action whose
// lower-cased name is the trimmed, lower-cased request; for an empty request the first of the
// usual default names the element has, else position 0. An unknown name fails with the text
// that lists what the element has.
[[nodiscard]] qm::base::Result<std::size_t> choose_action(const std::vector<std::string>& actions, std::string_view requested);

}  // namespace qm::desktop
