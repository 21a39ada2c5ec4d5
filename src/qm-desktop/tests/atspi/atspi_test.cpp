// The AT-SPI backend against real buses: a private session bus with at-spi2-core's launcher and
// registry, and GTK applications under Xvfb. Unanswered calls come from processes stopped with
// SIGSTOP. Each suite shares one session, so CTest runs a suite, not a case, per process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <string>

#include "atspi_env.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::AtspiSession;
using qm::testing::CallCounter;
using qm::testing::Stopped;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// How late a loaded machine may be, in the seconds the checks here count in.
const double kLate = std::chrono::duration<double>(qm::testing::kLateness).count();

// NoAccessibility appends this suffix to each refusal, as checked below.
const std::string kNoTree =
    ". Switch accessibility on with a11y_enable (or gsettings set org.gnome.desktop.interface toolkit-accessibility "
    "true), restart the application, or use screenshot and ocr.";

// --- Pieces that need no bus. ---

TEST(AtspiPieces, StateNamesByBit) {
  // A state bit set and the names state_names should give for it.
  struct Case {
    std::uint64_t set;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {}},
      {1ull << 12, {"focused"}},
      {(1ull << 30) | (1ull << 25), {"showing", "visible"}},
      {1ull, {"invalid"}},
      {1ull << 43, {"readonly"}},
      // Bits past the named ones are left out, wherever they stand.
      {(1ull << 44) | (1ull << 63) | (1ull << 31), {"managesdescendants"}},
  };
  // std::hex prints a failing set in hexadecimal.
  for (const Case& c : cases) EXPECT_EQ(state_names(c.set), c.names) << std::hex << c.set;
  // With all 64 bits set there are 44 names. The named bits are therefore 0 to 43, which fits
  // readonly at bit 43 and bit 44 being dropped above.
  EXPECT_EQ(state_names(~0ull).size(), 44u);
}

// role_name names codes 0 through 129. From 130 up, including UINT32_MAX, it returns nullopt.
TEST(AtspiPieces, RoleNames) {
  EXPECT_EQ(role_name(43), "button");
  EXPECT_EQ(role_name(0), "invalid");
  EXPECT_EQ(role_name(23), "frame");
  EXPECT_EQ(role_name(75), "application");
  EXPECT_EQ(role_name(129), "push button menu");
  EXPECT_EQ(role_name(130), std::nullopt);
  EXPECT_EQ(role_name(UINT32_MAX), std::nullopt);
}

// The split happens only at the first bar, so later bars stay in the path. No bar at all gives
// nullopt, and a lone bar gives two empty parts.
TEST(AtspiPieces, ElementReferencesCutAtTheFirstBar) {
  EXPECT_EQ(split_element_ref(":1.42|/org/a11y/atspi/accessible/17"),
            (ObjectRef{":1.42", "/org/a11y/atspi/accessible/17"}));
  EXPECT_EQ(split_element_ref(":1.5|/a|b"), (ObjectRef{":1.5", "/a|b"}));
  EXPECT_EQ(split_element_ref("|"), (ObjectRef{"", ""}));
  EXPECT_EQ(split_element_ref(":1.5"), std::nullopt);
  EXPECT_EQ(split_element_ref(""), std::nullopt);
}

// An absent or empty filter matches anything, including an empty string. Otherwise matching is a
// case-insensitive substring test that also folds non-ASCII letters, such as Ö and Greek capitals.
TEST(AtspiPieces, FilterIgnoresCaseInUnicode) {
  EXPECT_TRUE(matches_filter("Firefox", std::string("FIRE")));
  EXPECT_TRUE(matches_filter("anything", std::nullopt));
  EXPECT_TRUE(matches_filter("anything", std::string("")));
  EXPECT_TRUE(matches_filter("", std::string("")));
  EXPECT_FALSE(matches_filter("Firefox", std::string("chrome")));
  EXPECT_TRUE(matches_filter("KONTO LÖSCHEN", std::string("löschen")));
  EXPECT_TRUE(matches_filter("Ελληνικά", std::string("ΕΛΛ")));
  EXPECT_FALSE(matches_filter("", std::string("a")));
}

// An unnamed panel is dropped. The listed roles are kept even when bare, and a name, a text or an
// action is each enough to keep any other role.
TEST(AtspiPieces, WhatTheTreeKeeps) {
  A11yNode bare;
  bare.role = "panel";
  EXPECT_FALSE(keep_in_tree(bare));
  for (const char* role : {"frame", "entry", "password text", "window", "application", "tool bar"}) {
    bare.role = role;
    EXPECT_TRUE(keep_in_tree(bare)) << role;
  }
  A11yNode named = A11yNode{};
  named.role = "filler";
  named.name = "Send";
  EXPECT_TRUE(keep_in_tree(named));
  A11yNode texted{};
  texted.role = "label";
  texted.text = "x";
  EXPECT_TRUE(keep_in_tree(texted));
  A11yNode acting{};
  acting.role = "icon";
  acting.actions = {"click"};
  EXPECT_TRUE(keep_in_tree(acting));
}

TEST(AtspiPieces, SessionBusAddress) {
  // Builds an EnvLookup from a map. The lambda captures the map by value, so it outlives the
  // argument.
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // A non-empty DBUS_SESSION_BUS_ADDRESS wins. An empty one falls back to "unix:path=" plus
  // XDG_RUNTIME_DIR plus "/bus", and with neither variable there is no address.
  EXPECT_EQ(session_bus_address(env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}, {"XDG_RUNTIME_DIR", "/run/u"}})),
            "unix:path=/x");
  EXPECT_EQ(session_bus_address(env({{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", "/run/u"}})), "unix:path=/run/u/bus");
  EXPECT_EQ(session_bus_address(env({})), std::nullopt);
}

// --- Without a session bus. ---

TEST(AtspiNoBus, AnAddressThatLeadsNowhereGivesNoAccessibility) {
  qm::testing::TempDir dir;
  // A socket path with nothing behind it, an unparseable address, and no address at all.
  for (const std::optional<std::string>& address :
       {std::optional<std::string>("unix:path=" + dir / "nothing-here"), std::optional<std::string>("nonsense"),
        std::optional<std::string>()}) {
    auto start = Clock::now();
    auto connected = A11y::connect(address);
    ASSERT_FALSE(connected);
    EXPECT_THAT(connected.error(), StartsWith("no session bus: "));
    // Each failure must come well before the 5 s that opening a connection is allowed.
    EXPECT_LT(seconds_since(start), 4.0);  // well inside the five seconds an opening may take

    // Built from the connect error. Tree, find, action and windows refuse with that error plus
    // kNoTree, while the point, focus and info queries just give nothing.
    NoAccessibility none(connected.error());
    const std::string refusal = "no accessibility tree: " + connected.error() + kNoTree;
    EXPECT_EQ(none.name(), "none");
    EXPECT_EQ(none.tree(TreeQuery{}).error(), refusal);
    EXPECT_EQ(none.find(FindQuery{}).error(), refusal);
    EXPECT_EQ(none.action(":1.2|/a", "click").error(), refusal);
    EXPECT_EQ(none.windows().error(), refusal);
    EXPECT_EQ(none.element_at(1, 1), std::nullopt);
    EXPECT_EQ(none.focused_element(), std::nullopt);
    EXPECT_EQ(none.element_info(":1.2|/a"), std::nullopt);
    // The status carries the connect error as its detail and reports that the bus does not answer.
    EXPECT_EQ(none.status(), (A11yBusStatus{std::nullopt, connected.error(), false, std::nullopt}));
  }
}

TEST(AtspiNoBus, AStaleSocketCannotHoldTheStart) {
  // A socket that takes the connection and never speaks: the opening gives up after 5 s.
  qm::testing::TempDir dir;
  const std::string path = dir / "stale";
  // The listener never accepts, but the backlog of 4 lets the client's connect succeed, so the
  // failure has to come from the 5 s opening deadline.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path too long for sun_path instead of overflowing it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto start = Clock::now();
  auto connected = A11y::connect("unix:path=" + path);
  double took = seconds_since(start);
  ::close(listener);
  ASSERT_FALSE(connected);
  EXPECT_THAT(connected.error(), StartsWith("no session bus: "));
  // The lower bound shows that the full deadline was waited out rather than failing early.
  EXPECT_GT(took, 4.7);
  EXPECT_LT(took, 5.0 + kLate);
}

// --- A session bus with the accessibility bus and no application. ---

class AtspiBare : public ::testing::Test {
 protected:
  // The failure is kept so that SetUp fails each case with the reason, instead of the fixture
  // crashing. The session is heap-held so it outlives each case.
  static void SetUpTestSuite() {
    auto started = AtspiSession::start(false);
    if (!started) {
      failure_ = new std::string(started.error());
      return;
    }
    session_ = started->release();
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
  static AtspiSession* session_;
  static std::string* failure_;
};
AtspiSession* AtspiBare::session_ = nullptr;
std::string* AtspiBare::failure_ = nullptr;

// With a working registry and no applications, the count is 0 and the tree is empty, and neither
// is an error.
TEST_F(AtspiBare, ARegistryWithoutApplications) {
  auto status = session_->atspi()->status();
  EXPECT_EQ(status.applications, 0u);
  EXPECT_EQ(status.detail, "the accessibility bus answers");
  EXPECT_TRUE(status.bus_answers);
  EXPECT_TRUE(status.is_enabled.has_value());
  auto tree = session_->atspi()->tree(TreeQuery{});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_TRUE(tree->empty());
}

TEST_F(AtspiBare, AStoppedRegistryIsUnreachableWhateverIsEnabledSays) {
  auto registry = session_->accessibility_name_owner("org.a11y.atspi.Registry");
  ASSERT_TRUE(registry) << registry.error();
  // The registry stays stopped until the end of this case, so later cases find it running again.
  Stopped stopped(*registry);
  auto start = Clock::now();
  auto status = session_->atspi()->status();
  const double waited = seconds_since(start);
  // The window of 1.5 s to 2 s plus lateness is the time allowed for one unanswered registry call.
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 2.0 + kLate);
  EXPECT_EQ(status.applications, std::nullopt);
  EXPECT_EQ(status.detail, "the accessibility registry did not answer");
  EXPECT_FALSE(status.bus_answers);
  // IsEnabled goes to the launcher, which still runs, so it has a value.
  EXPECT_TRUE(status.is_enabled.has_value());  // the launcher still answers it
  auto tree = session_->atspi()->tree(TreeQuery{});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "the accessibility registry did not answer");
}

TEST_F(AtspiBare, AStoppedLauncher) {
  auto launcher = session_->session_name_owner("org.a11y.Bus");
  ASSERT_TRUE(launcher) << launcher.error();
  Stopped stopped(*launcher);

  // IsEnabled goes unanswered while the registry answers.
  auto status = session_->atspi()->status();
  // A stopped launcher leaves IsEnabled unanswered, while the registry on the existing
  // accessibility bus still answers.
  EXPECT_EQ(status.is_enabled, std::nullopt);
  EXPECT_TRUE(status.bus_answers);
  EXPECT_EQ(status.applications, 0u);

  // A new connection cannot learn where the accessibility bus is.
  auto start = Clock::now();
  // A fresh connect has to ask the launcher for the address, so it fails after waiting about 5 s.
  auto connected = A11y::connect(session_->session_address());
  double took = seconds_since(start);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "org.a11y.Bus did not answer");
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 5.0 + kLate);
}

// --- GTK applications on the accessibility bus. ---

class AtspiGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = AtspiSession::start(true);
    if (!started) {
      failure_ = new std::string(started.error());
      return;
    }
    session_ = started->release();
    // The second application starts only if the first did. The stored failure is the error of
    // whichever start failed.
    auto demo = session_->start_app("qm-demo", "QM Demo");
    auto second = demo ? session_->start_app("qm-second", "QM Second") : demo;
    if (!demo || !second) {
      failure_ = new std::string(demo ? second.error() : demo.error());
      return;
    }
    demo_pid_ = *demo;
    second_pid_ = *second;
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
  static const std::shared_ptr<BusConnection>& bus() { return session_->atspi()->accessibility_bus(); }

  // The application of that name.
  static ObjectRef app(const std::string& name) {
    auto apps = atspi().registry_applications();
    EXPECT_TRUE(apps) << apps.error();
    for (const auto& ref : apps.value_or(std::vector<ObjectRef>{}))
      if (atspi().application_name(ref) == name) return ref;
    ADD_FAILURE() << "no application " << name;
    return {};
  }

  // Every record of a walk from a start element.
  static std::vector<A11yNode> walk(const ObjectRef& start, std::uint32_t max_depth = 12, bool visible_only = false) {
    std::vector<A11yNode> seen;
    // A 6 s deadline, labelling every record with app "app", and a visitor that never asks to
    // stop.
    walk_tree(qm::base::Deadline::after(6s), max_depth, visible_only, bus(), start.bus_name, start.path, "app",
              [&](A11yNode node) {
                seen.push_back(std::move(node));
                return true;
              });
    return seen;
  }

  static const A11yNode* named(const std::vector<A11yNode>& nodes, const std::string& name) {
    for (const auto& node : nodes)
      if (node.name == name) return &node;
    return nullptr;
  }

  // Expects a record whose ref contains a bar.
  static ObjectRef ref_of(const A11yNode& node) { return *split_element_ref(node.ref); }

  static AtspiSession* session_;
  static std::string* failure_;
  static pid_t demo_pid_, second_pid_;
};
AtspiSession* AtspiGtk::session_ = nullptr;
std::string* AtspiGtk::failure_ = nullptr;
pid_t AtspiGtk::demo_pid_ = -1;
pid_t AtspiGtk::second_pid_ = -1;

TEST_F(AtspiGtk, StatusCountsTheApplications) {
  auto status = atspi().status();
  EXPECT_EQ(status.applications, 2u);
  EXPECT_TRUE(status.bus_answers);
  EXPECT_EQ(status.detail, "the accessibility bus answers");
}

TEST_F(AtspiGtk, TheTreeOfTheDemo) {
  TreeQuery query;
  // Upper case here shows that the application filter ignores case against "qm-demo".
  query.app = "DEMO";
  auto tree = atspi().tree(query);
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_GE(tree->size(), 2u);

  // The application is dropped, the unnamed panel and filler vanish, and the button hangs
  // under the frame.
  const A11yNode& frame = tree->front();
  EXPECT_EQ(frame.role, "frame");
  EXPECT_EQ(frame.name, "QM Demo");
  // Tree depths count from the frame, so the frame is at 0 here where the raw walk puts it at 1.
  EXPECT_EQ(frame.depth, 0);
  EXPECT_EQ(frame.app, "qm-demo");
  ASSERT_TRUE(frame.rect.has_value());  // at (0, 0), but at walk depth 1
  EXPECT_EQ(frame.rect->x, 0);
  EXPECT_EQ(frame.rect->y, 0);
  EXPECT_GT(frame.rect->width, 0);

  const A11yNode& send = (*tree)[1];
  EXPECT_EQ(send.role, "button");
  EXPECT_EQ(send.name, "Send");
  EXPECT_EQ(send.depth, 1);
  EXPECT_THAT(send.actions, ElementsAre("Click"));  // the name as the toolkit gives it
  EXPECT_TRUE(std::is_sorted(send.states.begin(), send.states.end()));
  EXPECT_THAT(send.states, ::testing::IsSupersetOf({"enabled", "showing", "visible"}));
  // A rectangle at the origin is kept only near the top of the walk. Deeper down it is treated as
  // unknown and left out.
  EXPECT_EQ(send.rect, std::nullopt);  // at (0, 0) deep in the tree: a place never given

  const A11yNode* del = named(*tree, "Delete account");
  ASSERT_NE(del, nullptr);
  ASSERT_TRUE(del->rect.has_value());
  EXPECT_GT(del->rect->y, 0);

  // The 1000-character label: its text is cut at the source.
  auto label = std::find_if(tree->begin(), tree->end(), [](const A11yNode& n) { return n.role == "label" && n.name.size() == 1000; });
  ASSERT_NE(label, tree->end());
  // The name keeps all 1000 characters, while the text is read only up to 300.
  EXPECT_EQ(label->text, std::string(300, 'x'));

  for (const auto& node : *tree) {
    EXPECT_NE(node.role, "panel") << node.name;
    EXPECT_NE(node.role, "application");
    EXPECT_EQ(node.app, "qm-demo");
    EXPECT_THAT(node.ref, StartsWith(app("qm-demo").bus_name + "|/"));
  }
  // Not shown, so not listed with its descendants.
  EXPECT_EQ(named(*tree, "QM Hidden"), nullptr);
  EXPECT_EQ(named(*tree, "Hidden button"), nullptr);

  // Turning visible_only off brings back the hidden window and its button.
  query.visible_only = false;
  auto all = atspi().tree(query);
  ASSERT_TRUE(all) << all.error();
  EXPECT_NE(named(*all, "QM Hidden"), nullptr);
  EXPECT_NE(named(*all, "Hidden button"), nullptr);
}

TEST_F(AtspiGtk, TreeLimitsAndFilters) {
  TreeQuery query;
  // Depth 0 allows no records at all. An unknown application likewise gives an empty result rather
  // than an error.
  query.max_depth = 0;
  auto tree = atspi().tree(query);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_TRUE(tree->empty());

  query = TreeQuery{};
  query.app = "no such application";
  tree = atspi().tree(query);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_TRUE(tree->empty());

  query = TreeQuery{};
  // The filter is a substring match, so "second" finds qm-second.
  query.app = "second";
  tree = atspi().tree(query);
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_FALSE(tree->empty());
  EXPECT_EQ(tree->front().name, "QM Second");
}

TEST_F(AtspiGtk, TheNodeLimitNeverReadsTheNextApplication) {
  const std::string second_name = app("qm-second").bus_name;
  // While this application is stopped, any call to it would hang. The counter shows that the walk
  // stops at 5 records without asking it anything.
  Stopped second(second_pid_);
  TreeQuery query;
  query.max_nodes = 5;
  auto counter = CallCounter::start(session_->accessibility_address(), bus());
  ASSERT_TRUE(counter) << counter.error();
  auto tree = atspi().tree(query);
  auto calls = counter->finish_calls();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(qm::testing::calls_to(*calls, second_name), 0u);  // the stopped application is never asked
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->size(), 5u);
  for (const auto& node : *tree) EXPECT_EQ(node.app, "qm-demo");
  EXPECT_EQ(tree->front().name, "QM Demo");
}

TEST_F(AtspiGtk, TheWalkItself) {
  auto demo = app("qm-demo");
  auto nodes = walk(demo);
  ASSERT_GE(nodes.size(), 4u);
  // Depth first, parents before children, in the walk's own depths.
  EXPECT_EQ(nodes[0].role, "application");
  EXPECT_EQ(nodes[0].depth, 0);
  EXPECT_EQ(nodes[0].rect, std::nullopt);
  EXPECT_EQ(nodes[1].role, "frame");
  EXPECT_EQ(nodes[1].depth, 1);
  EXPECT_TRUE(nodes[1].rect.has_value());
  EXPECT_EQ(nodes[2].role, "panel");
  EXPECT_EQ(nodes[2].depth, 2);
  // Both the application and this panel lack a rectangle. A rectangle at the origin is dropped
  // from depth 2 down.
  EXPECT_EQ(nodes[2].rect, std::nullopt);  // (0, 0) at depth 2
  for (const auto& node : nodes) EXPECT_EQ(node.app, "app");

  // Started at the frame, the same origin is kept at depth 0 and 1.
  auto from_frame = walk(ref_of(nodes[1]), 1);
  ASSERT_GE(from_frame.size(), 2u);
  EXPECT_EQ(from_frame[0].depth, 0);
  ASSERT_TRUE(from_frame[0].rect.has_value());
  EXPECT_EQ(from_frame[0].rect->x, 0);
  EXPECT_EQ(from_frame[1].role, "panel");
  EXPECT_EQ(from_frame[1].depth, 1);
  ASSERT_TRUE(from_frame[1].rect.has_value());
  // max_depth 1: nothing below the panel.
  EXPECT_EQ(from_frame.size(), 2u);

  // visible_only spares the start element, even one that is not shown.
  const A11yNode* hidden = named(nodes, "QM Hidden");
  ASSERT_NE(hidden, nullptr);
  // visible_only filters children only, so a hidden start element is still returned, and nothing
  // below it is.
  auto from_hidden = walk(ref_of(*hidden), 12, true);
  ASSERT_EQ(from_hidden.size(), 1u);
  EXPECT_EQ(from_hidden[0].name, "QM Hidden");

  // A visitor that says stop ends the walk at once; a deadline already passed reads nothing.
  int handed = 0;
  walk_tree(qm::base::Deadline::after(6s), 12, false, bus(), demo.bus_name, demo.path, "app", [&](A11yNode) {
    ++handed;
    return false;
  });
  // A visitor that returns false on the first record ends the walk after that one record.
  EXPECT_EQ(handed, 1);
  handed = 0;
  // A deadline that has already expired reads nothing at all.
  walk_tree(qm::base::Deadline::after(0s), 12, false, bus(), demo.bus_name, demo.path, "app", [&](A11yNode) {
    ++handed;
    return true;
  });
  EXPECT_EQ(handed, 0);

  // A start element that cannot be read gives nothing.
  EXPECT_TRUE(walk(ObjectRef{":1.9999", "/org/a11y/atspi/accessible/root"}).empty());
  EXPECT_TRUE(walk(ObjectRef{"not a name", "/"}).empty());
}

TEST_F(AtspiGtk, TopLevelElementsOfEveryApplication) {
  auto tops = atspi().top_level_elements();
  ASSERT_TRUE(tops) << tops.error();
  // One window each, in the registry's order, with its rectangle (the origin is kept here).
  ASSERT_EQ(tops->size(), 2u);
  EXPECT_EQ(tops->at(0).ref.bus_name, app("qm-demo").bus_name);
  EXPECT_EQ(tops->at(1).ref.bus_name, app("qm-second").bus_name);
  for (const auto& top : *tops) {
    ASSERT_TRUE(top.extents.has_value());
    EXPECT_GT(top.extents->width, 0);
    auto proxy = accessible_proxy(bus(), top.ref.bus_name, top.ref.path);
    ASSERT_TRUE(proxy);
    // Each top-level element is checked against the bus, asking its role directly.
    auto role = a11y_call(get_role(*proxy));
    ASSERT_TRUE(answered(role));
    EXPECT_EQ(role_name(std::get<0>(role)), "frame");
  }
}

TEST_F(AtspiGtk, AtMostTenCallsAnElementAndNoGetTextForAnEmptyText) {
  auto nodes = walk(app("qm-demo"));
  auto entry = std::find_if(nodes.begin(), nodes.end(), [](const A11yNode& n) { return n.role == "text"; });
  ASSERT_NE(entry, nodes.end());
  const A11yNode* label = nullptr;
  for (const auto& node : nodes)
    if (node.role == "label" && node.name.size() == 1000) label = &node;
  ASSERT_NE(label, nullptr);

  // The cast gives the initializer list one element type, const A11yNode*.
  for (const A11yNode* node : {static_cast<const A11yNode*>(&*entry), label}) {
    auto counter = CallCounter::start(session_->accessibility_address(), bus());
    ASSERT_TRUE(counter) << counter.error();
    // max_depth 0 reads only the start element, so the counted calls are that element's alone.
    auto seen = walk(ref_of(*node), 0);
    ASSERT_EQ(seen.size(), 1u);
    auto calls = counter->finish();
    ASSERT_TRUE(calls) << calls.error();
    EXPECT_LE(calls->size(), 10u) << node->role;
    EXPECT_THAT(*calls, ::testing::IsSupersetOf({"GetRole", "GetState", "GetInterfaces", "GetExtents", "GetChildren"}));
    // The entry is empty: its count is read, its text never asked for.
    bool asks_text = std::count(calls->begin(), calls->end(), "GetText") == 1;
    EXPECT_EQ(asks_text, node == label) << node->role;
  }
}

TEST_F(AtspiGtk, TimedCallsOnAStoppedApplication) {
  auto second = app("qm-second");
  auto accessible = accessible_proxy(bus(), second.bus_name, second.path);
  ASSERT_TRUE(accessible) << accessible.error();
  auto nodes = walk(second);
  const A11yNode* send = named(nodes, "Send");
  ASSERT_NE(send, nullptr);
  auto component = component_proxy(bus(), ref_of(*send).bus_name, ref_of(*send).path);
  ASSERT_TRUE(component) << component.error();
  {
    Stopped stopped(second_pid_);
    auto start = Clock::now();
    // A stopped application leaves the call as NoAnswer once its roughly 2 s limit runs out.
    auto children = a11y_call(get_children(*accessible));
    EXPECT_TRUE(std::holds_alternative<NoAnswer>(children));
    EXPECT_GE(seconds_since(start), 1.7);
    EXPECT_LT(seconds_since(start), 2.0 + kLate);

    start = Clock::now();
    auto focus = a11y_call(grab_focus(*component));
    EXPECT_TRUE(std::holds_alternative<NoAnswer>(focus));
    EXPECT_GE(seconds_since(start), 1.7);
    EXPECT_LT(seconds_since(start), 2.0 + kLate);

    // Sent together, each call keeps its own outcome: the stopped application's, a live
    // application's answer and an error reply.
    auto demo = app("qm-demo");
    auto live = accessible_proxy(bus(), demo.bus_name, demo.path);
    auto gone = accessible_proxy(bus(), demo.bus_name, "/org/a11y/atspi/accessible/999999");
    ASSERT_TRUE(live && gone);
    Outcome<std::uint32_t> stopped_role, live_role, gone_role;
    Outcome<std::string> live_name;
    // All four calls wait together. The whole batch takes one limit, about 2 s, and not the sum of
    // four.
    CallBatch batch;
    batch.add(get_role(*accessible), stopped_role);
    batch.add(get_role(*live), live_role);
    batch.add(name(*live), live_name);
    batch.add(get_role(*gone), gone_role);
    start = Clock::now();
    batch.run();
    EXPECT_GE(seconds_since(start), 1.7);
    EXPECT_LT(seconds_since(start), 2.0 + kLate);
    EXPECT_TRUE(std::holds_alternative<NoAnswer>(stopped_role));
    ASSERT_TRUE(answered(live_role));
    // 75 is the role that role_name calls "application".
    EXPECT_EQ(std::get<0>(live_role), 75u);
    ASSERT_TRUE(answered(live_name));
    EXPECT_EQ(std::get<0>(live_name), "qm-demo");
    // An unknown path gives an error reply, which the batch keeps as CallFailed, separate from the
    // other outcomes.
    EXPECT_TRUE(std::holds_alternative<CallFailed>(gone_role));
  }
  // The late replies arrive now and are dropped; the connection goes on with the right
  // answers to new questions.
  auto role = a11y_call(get_role(*accessible));
  ASSERT_TRUE(answered(role));
  EXPECT_EQ(std::get<0>(role), 75u);
  auto app_name = a11y_call(name(*accessible));
  ASSERT_TRUE(answered(app_name));
  EXPECT_EQ(std::get<0>(app_name), "qm-second");

  // An error reply is a failure, not a value.
  auto missing = accessible_proxy(bus(), second.bus_name, "/org/a11y/atspi/accessible/999999");
  ASSERT_TRUE(missing);
  auto failed = a11y_call(get_role(*missing));
  ASSERT_TRUE(std::holds_alternative<CallFailed>(failed));
  EXPECT_FALSE(std::get<CallFailed>(failed).message.empty());
}

TEST_F(AtspiGtk, ASlowActionStillAnswersWithinItsLimit) {
  auto nodes = walk(app("qm-second"));
  const A11yNode* slow = named(nodes, "Slow");
  const A11yNode* send = named(nodes, "Send");
  ASSERT_TRUE(slow && send);
  auto slow_action = action_proxy(bus(), ref_of(*slow).bus_name, ref_of(*slow).path);
  auto send_action = action_proxy(bus(), ref_of(*send).bus_name, ref_of(*send).path);
  ASSERT_TRUE(slow_action && send_action);
  // The toolkit answers the first action at once and then spends 7 s in the button's handler;
  // the next action waits for it.
  auto first = a11y_call(do_action(*slow_action, 0));
  ASSERT_TRUE(answered(first));
  auto start = Clock::now();
  auto second = a11y_call(do_action(*send_action, 0));
  double took = seconds_since(start);
  ASSERT_TRUE(answered(second)) << "after " << took << " s";
  EXPECT_TRUE(std::get<0>(second));
  // More than 4 s shows it waited for the handler, well past the roughly 2 s at which other calls
  // give up, and still got an answer.
  EXPECT_GT(took, 4.0);
  EXPECT_LT(took, 7.0 + kLate);
}

TEST_F(AtspiGtk, ReferencesWithoutABarSendNothing) {
  auto counter = CallCounter::start(session_->accessibility_address(), bus());
  ASSERT_TRUE(counter) << counter.error();
  // A ref without a bar is rejected before anything is sent, which the empty call list below
  // confirms.
  auto done = atspi().action("abc", "click");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "abc is not an element id");
  EXPECT_EQ(atspi().element_info("abc"), std::nullopt);
  auto calls = counter->finish();
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_THAT(*calls, ::testing::IsEmpty());

  // Cut at the first bar, the path keeps the second one, which no D-Bus path may hold.
  auto ref = split_element_ref(":1.5|/a|b");
  ASSERT_TRUE(ref);
  // Each of the three proxy makers rejects the path with its second bar. The error is prefixed
  // "accessibility bus: " and names the bad path.
  for (auto* make : {&accessible_proxy, &action_proxy, &component_proxy}) {
    auto proxy = (*make)(bus(), ref->bus_name, ref->path);
    ASSERT_FALSE(proxy);
    EXPECT_THAT(proxy.error(), StartsWith("accessibility bus: "));
    EXPECT_THAT(proxy.error(), HasSubstr("/a|b"));
  }
}

TEST_F(AtspiGtk, SeveralThreadsShareTheConnection) {
  TreeQuery query;
  query.app = "qm-demo";
  auto expected = atspi().tree(query);
  ASSERT_TRUE(expected) << expected.error();
  std::vector<std::future<base::Result<std::vector<A11yNode>>>> runs;
  // Four tree walks and a status query run at once on the one shared connection, and each walk
  // must equal the single-threaded result.
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return atspi().tree(query); }));
  auto status = std::async(std::launch::async, [&] { return atspi().status(); });
  for (auto& run : runs) {
    auto tree = run.get();
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, *expected);
  }
  EXPECT_TRUE(status.get().bus_answers);
}

}  // namespace
}  // namespace qm::desktop
