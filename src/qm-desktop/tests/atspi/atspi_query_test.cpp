// The element questions of the AT-SPI backend against real GTK applications: search, actions,
// the element under a point, the focused element and what a reference names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "atspi_env.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::application_bus_name;
using qm::testing::AtspiSession;
using qm::testing::CallCounter;
using qm::testing::calls_to;
using qm::testing::Stopped;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(AtspiActionChoice, WhichActionARequestMeans) {
  struct Case {
    std::vector<std::string> actions;
    std::string requested;
    std::optional<std::size_t> chosen;
    std::string error;
  };
  const Case cases[] = {
      {{"Click"}, " CLICK ", 0, ""},
      {{"activate", "click"}, "", 1, ""},  // an earlier default name beats an earlier place
      {{"expand", "collapse"}, " \t ", 0, ""},
      {{"Open", "Press"}, "", 1, ""},
      {{"ÉTEINDRE", "click"}, "éteindre", 0, ""},  // Unicode lower-casing of the request
      {{"click", "press"}, "zoom", std::nullopt, "no action zoom; this element has: click, press"},
      {{"click"}, " Zoom ", std::nullopt, "no action  Zoom ; this element has: click"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_action(c.actions, c.requested);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << c.requested << ": " << chosen.error();
      EXPECT_EQ(*chosen, *c.chosen) << c.requested;
    } else {
      ASSERT_FALSE(chosen) << c.requested;
      EXPECT_EQ(chosen.error(), c.error);
    }
  }
}

TEST(AtspiVisitors, FindAndFocus) {
  auto node = [](std::string role, std::string name, std::string description, std::string text) {
    A11yNode n;
    n.role = std::move(role);
    n.name = std::move(name);
    n.description = std::move(description);
    n.text = std::move(text);
    return n;
  };
  FindQuery query;
  query.name = "ok";
  std::vector<A11yNode> found, earlier;
  auto visit = find_visitor(query, found, earlier, 3);
  EXPECT_TRUE(visit(node("button", "OK", "", "")));
  EXPECT_TRUE(visit(node("button", "Help", "Click OK", "")));
  EXPECT_TRUE(visit(node("label", "Cancel", "", "")));
  EXPECT_FALSE(visit(node("text", "", "", "a book")));  // the third match fills the limit
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2].text, "a book");

  // A text is searched only for a name; neither name nor role finds nothing.
  FindQuery role_only;
  role_only.role = "BUTTON";
  found.clear();
  auto by_role = find_visitor(role_only, found, earlier, 20);
  by_role(node("toggle button", "", "", ""));
  by_role(node("radio button", "", "", ""));
  by_role(node("label", "button", "", ""));
  EXPECT_EQ(found.size(), 2u);
  FindQuery nothing;
  nothing.app = "demo";
  found.clear();
  auto none = find_visitor(nothing, found, earlier, 20);
  EXPECT_TRUE(none(node("button", "OK", "", "")));
  EXPECT_TRUE(found.empty());

  std::optional<ElementInfo> answer;
  auto focus = focus_visitor(answer);
  A11yNode plain = node("panel", "", "", "");
  A11yNode focused = node("text", "Name", "", "");
  focused.states = {"focusable", "focused"};
  EXPECT_TRUE(focus(plain));
  EXPECT_FALSE(focus(focused));
  EXPECT_EQ(answer, (ElementInfo{"text", "Name"}));
}

// Two applications: "qm-rich" (first, at x 600, with the small window over it) and "qm-plain"
// (at the origin).
class AtspiQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = AtspiSession::start(true);
    if (!started) {
      failure_ = new std::string(started.error());
      return;
    }
    session_ = started->release();
    auto rich = session_->start_app("qm-rich", "QM Rich", 0, true);
    auto plain = rich ? session_->start_app("qm-plain", "QM Plain") : rich;
    if (!rich || !plain) {
      failure_ = new std::string(rich ? plain.error() : rich.error());
      return;
    }
    rich_pid_ = *rich;
    plain_pid_ = *plain;
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete failure_;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (failure_) FAIL() << *failure_;
  }

  static Atspi& atspi() { return *session_->atspi(); }

  // Counts what the connection under test asks from here on.
  static CallCounter count_calls() {
    auto counter = CallCounter::start(session_->accessibility_address(), atspi().accessibility_bus());
    if (!counter) throw std::runtime_error(counter.error());
    return std::move(*counter);
  }

  static std::vector<A11yNode> find(std::optional<std::string> name, std::optional<std::string> role,
                                    std::optional<std::string> app = std::nullopt, std::uint32_t limit = 0) {
    FindQuery query{std::move(name), std::move(role), std::move(app), limit};
    auto found = atspi().find(query);
    EXPECT_TRUE(found) << found.error();
    return found.value_or(std::vector<A11yNode>{});
  }

  static A11yNode one(const std::string& name, const std::string& app) {
    for (auto& node : find(name, std::nullopt, app))
      if (node.name == name) return node;
    ADD_FAILURE() << "no element " << name << " in " << app;
    return {};
  }

  // The centre of an element's rectangle.
  static std::pair<std::int32_t, std::int32_t> centre(const A11yNode& node) {
    EXPECT_TRUE(node.rect) << node.name;
    if (!node.rect) return {-1, -1};
    return {node.rect->x + node.rect->width / 2, node.rect->y + node.rect->height / 2};
  }

  static AtspiSession* session_;
  static std::string* failure_;
  static pid_t rich_pid_, plain_pid_;
};
AtspiSession* AtspiQuery::session_ = nullptr;
std::string* AtspiQuery::failure_ = nullptr;
pid_t AtspiQuery::rich_pid_ = -1;
pid_t AtspiQuery::plain_pid_ = -1;

std::vector<std::string> names_of(const std::vector<A11yNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.name.empty() ? "<" + node.text + ">" : node.name);
  return out;
}

TEST_F(AtspiQuery, FindByNameDescriptionTextAndRole) {
  auto ok = find("ok", std::nullopt, "rich");
  EXPECT_THAT(names_of(ok), UnorderedElementsAre("OK", "Help", "<book>"));
  for (const auto& node : ok) EXPECT_EQ(node.app, "qm-rich");

  auto buttons = find(std::nullopt, "button", "rich");
  std::vector<std::string> roles;
  for (const auto& node : buttons) roles.push_back(node.role);
  EXPECT_THAT(roles, IsSupersetOf({"button", "toggle button", "radio button"}));
  // The hidden section's button and the window never shown are not tested.
  for (const auto& node : buttons) {
    EXPECT_NE(node.name, "Hidden button");
    EXPECT_NE(node.name, "Hidden window button");
  }
  EXPECT_TRUE(find("hidden", std::nullopt).empty());

  // Records keep the walk's depths: the application 0, its windows 1.
  auto apps = find(std::nullopt, "application");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].depth, 0);
  EXPECT_EQ(apps[0].name, "qm-rich");  // registry order
  auto frames = find("QM Rich", "frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].depth, 1);

  EXPECT_TRUE(find(std::nullopt, std::nullopt, "rich").empty());
  EXPECT_EQ(find(std::nullopt, "").size(), 20u);  // limit 0 means 20
}

TEST_F(AtspiQuery, TheLimitStopsBeforeTheNextApplication) {
  const std::string plain_name = application_bus_name(atspi(), "qm-plain");
  ASSERT_FALSE(plain_name.empty());
  Stopped plain(plain_pid_);
  auto counter = count_calls();
  auto found = find(std::nullopt, "", std::nullopt, 3);
  auto calls = counter.finish_calls();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(calls_to(*calls, plain_name), 0u);  // the stopped application is never asked
  ASSERT_EQ(found.size(), 3u);
  for (const auto& node : found) EXPECT_EQ(node.app, "qm-rich");
}

TEST_F(AtspiQuery, ActionsOnRealWidgets) {
  A11yNode ok = one("OK", "rich");
  auto clicked = atspi().action(ok.ref, " CLICK ");
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ(*clicked, "Click done");  // the name as the element lists it
  EXPECT_EQ(session_->app_line(rich_pid_, qm::testing::kEventually), "clicked");

  auto by_default = atspi().action(ok.ref, "");
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_EQ(*by_default, "Click done");
  EXPECT_EQ(session_->app_line(rich_pid_, qm::testing::kEventually), "clicked");

  auto zoom = atspi().action(ok.ref, "zoom");
  ASSERT_FALSE(zoom);
  EXPECT_EQ(zoom.error(), "no action zoom; this element has: Click");

  A11yNode label = one("Plain words", "rich");
  auto on_label = atspi().action(label.ref, "click");
  ASSERT_FALSE(on_label);
  // The toolkit gives a label no Action interface at all, so the list cannot even be asked for.
  EXPECT_THAT(on_label.error(), HasSubstr("this element has no actions ("));

  auto gone = atspi().action(ok.ref.substr(0, ok.ref.find('|')) + "|/org/a11y/atspi/accessible/999999", "click");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error(), HasSubstr("this element has no actions ("));

  {
    Stopped rich(rich_pid_);
    auto counter = count_calls();
    auto stopped = atspi().action(ok.ref, "click");
    auto calls = counter.finish_calls();
    ASSERT_TRUE(calls) << calls.error();
    EXPECT_EQ(calls_to(*calls, ok.ref.substr(0, ok.ref.find('|'))), 1u);  // one call runs into its limit, no second
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "the application did not answer");
  }

  // The handler of "Slow" takes 7 s; the action's own limit is longer. The toolkit answers
  // before it runs the handler, which then holds the application: wait for it to come back.
  A11yNode slow = one("Slow", "rich");
  auto slowly = atspi().action(slow.ref, "click");
  ASSERT_TRUE(slowly) << slowly.error();
  EXPECT_EQ(*slowly, "Click done");
  auto back = Clock::now();
  while (!atspi().element_info(ok.ref) && seconds_since(back) < 15) {
  }
}

TEST_F(AtspiQuery, TheElementUnderAPoint) {
  A11yNode send = one("Send", "plain");
  // Deep in the tree at the origin the walk gives no place; the plain window starts there.
  EXPECT_EQ(atspi().element_at(3, 3), (ElementInfo{"button", "Send"}));

  A11yNode del = one("Delete account", "rich");
  auto [dx, dy] = centre(del);
  EXPECT_EQ(atspi().element_at(dx, dy), (ElementInfo{"button", "Delete account"}));

  // The small window lies over the rich one: the smaller holds the point.
  A11yNode small = one("Small", "rich");
  auto [sx, sy] = centre(small);
  EXPECT_EQ(atspi().element_at(sx, sy), (ElementInfo{"button", "Small"}));

  auto tops = atspi().top_level_elements();
  ASSERT_TRUE(tops) << tops.error();
  std::optional<Rect32> rich_rect;
  for (const auto& top : *tops)
    if (atspi().element_info(top.ref.bus_name + "|" + top.ref.path) == ElementInfo{"frame", "QM Rich"}) rich_rect = top.extents;
  ASSERT_TRUE(rich_rect);
  EXPECT_EQ(atspi().element_at(rich_rect->x + rich_rect->width, rich_rect->y + 1), std::nullopt);  // right edge
  EXPECT_EQ(atspi().element_at(rich_rect->x + 1, rich_rect->y + rich_rect->height), std::nullopt);  // bottom edge
  EXPECT_EQ(atspi().element_at(1270, 790), std::nullopt);

  Stopped rich(rich_pid_);
  EXPECT_EQ(atspi().element_at(dx, dy), std::nullopt);
}

TEST_F(AtspiQuery, FocusAndElementInfo) {
  auto focused = atspi().focused_element();
  ASSERT_TRUE(focused);
  A11yNode entry = find("book", std::nullopt, "rich").at(0);
  EXPECT_EQ(*focused, (ElementInfo{entry.role, ""}));

  A11yNode send = one("Send", "plain");
  EXPECT_EQ(atspi().element_info(send.ref), (ElementInfo{"button", "Send"}));
  auto bus_name = send.ref.substr(0, send.ref.find('|'));
  EXPECT_EQ(atspi().element_info(bus_name + "|/org/a11y/atspi/accessible/999999"), std::nullopt);
  EXPECT_EQ(atspi().element_info(":1.9999|/org/a11y/atspi/accessible/root"), std::nullopt);
  EXPECT_EQ(atspi().element_info("no bar"), std::nullopt);

  // Only the rich window is active; with its application silent nothing else is, and there is
  // no walk to wait for.
  const std::string rich_name = application_bus_name(atspi(), "qm-rich");
  Stopped rich(rich_pid_);
  auto counter = count_calls();
  EXPECT_EQ(atspi().focused_element(), std::nullopt);
  auto calls = counter.finish_calls();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(calls_to(*calls, rich_name), 1u);  // the one GetChildren that runs into its limit
}

// The focus walk goes 25 levels below the active window and no further: the same chain with its
// focused end one level deeper is not found.
TEST(AtspiFocusDepth, TheWalkStopsBelowTwentyFiveLevels) {
  for (auto [depth, expected] : {std::pair{25, std::optional<ElementInfo>{ElementInfo{"panel", "Level 25"}}},
                                 std::pair{26, std::optional<ElementInfo>{}}}) {
    SCOPED_TRACE(depth);
    auto session = AtspiSession::start(true);
    ASSERT_TRUE(session) << session.error();
    auto fake = (*session)->start_fake_app(depth);
    ASSERT_TRUE(fake) << fake.error();
    EXPECT_EQ((*session)->atspi()->focused_element(), expected);
  }
}

}  // namespace
}  // namespace qm::desktop
