// `qm-desktop doctor` as the real program: the rows and their order, the padding, the JSON form,
// the terminal application in each state, the emergency stop, speech, the X11 row on Xvfb, the
// accessibility bus of a live registry and the portal rows against the fake portal.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "atspi_env.hpp"
#include "desktop_process.hpp"
#include "fake_app.hpp"
#include "portal_bus.hpp"
#include "qm-desktop/backend/atspi.hpp"
#include "qm-desktop/doctor.hpp"
#include "qm-proto/json_reader.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace qm::desktop {

// Failures show the row as words.
void PrintTo(const DoctorRow& r, std::ostream* os) { *os << '{' << r.check << " | " << r.state << " | " << r.detail << '}'; }

namespace {

using qm::testing::FakeApp;
using qm::testing::FakeReply;
using testing::Finished;

// The quellmark row's detail whenever the terminal application does not answer the ping.
constexpr std::string_view kNotRunning =
    "not running: every action that is not just looking will be refused (quellmark --background)";

// The text form split into lines, each cut into check, state and detail by the fixed columns.
std::vector<DoctorRow> rows_of(const std::string& text) {
  std::vector<DoctorRow> rows;
  size_t start = 0;
  // A final line with no newline is dropped, not parsed.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The check takes columns 0 to 21, a space sits at 22, the state takes 23 to 27, a space sits
    // at 28, and the detail starts at 29; a line out of this shape is reported and skipped.
    if (line.size() < 29 || line[22] != ' ' || line[28] != ' ') {
      ADD_FAILURE() << "not in columns: " << line;
      continue;
    }
    // Strips the padding spaces; for a field of all spaces, find_last_not_of gives npos, and npos
    // + 1 wraps to 0, so the whole field is erased.
    auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    rows.push_back({trim(line.substr(0, 22)), trim(line.substr(23, 5)), line.substr(29)});
  }
  return rows;
}

// The row of a check; an empty row when there is none.
DoctorRow row(const std::vector<DoctorRow>& rows, std::string_view check) {
  // Returns the first match; the empty row returned for a missing check equals none of the
  // expected rows, so that case fails with the row visible.
  for (const DoctorRow& r : rows)
    if (r.check == check) return r;
  return {};
}

std::vector<std::string> checks(const std::vector<DoctorRow>& rows) {
  std::vector<std::string> names;
  for (const DoctorRow& r : rows) names.push_back(r.check);
  return names;
}

// Each test gets a fresh temporary home with a private run directory, and the terminal
// application's socket lives inside it.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(run.c_str(), 0700), 0); }
  // A session bus that nobody listens on, unless `env` names another.
  std::vector<DoctorRow> doctor(std::vector<std::string> env = {}) {
    env.insert(env.begin(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home / "nobus");
    // The doctor must exit with 0 and write nothing to standard error, even when some rows say
    // "no".
    Finished f = testing::run_desktop({"doctor"}, "", home.path(), env);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.err, "");
    return rows_of(f.out);
  }
  qm::testing::TempDir home;
  std::string run = home / "run";
  std::string app_sock = run + "/quellmark.sock";
};

// Without a display or a Wayland compositor there is neither a portal row nor an x11 row, and the
// eight remaining rows keep this order.
TEST_F(Doctor, WithoutADisplayEveryCheckButPortalsAndX11HasItsRow) {
  auto rows = doctor();
  EXPECT_EQ(checks(rows), (std::vector<std::string>{"session", "accessibility bus", "toolkit-accessibility", "ocr",
                                                    "speech", "quellmark", "emergency stop", "action logs"}));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (DoctorRow{"session", "no", "none (XDG_SESSION_TYPE=, WAYLAND_DISPLAY=, DISPLAY=)"}));
  EXPECT_EQ(rows[1].state, "no");
  EXPECT_NE(rows[1].detail.find("session bus"), std::string::npos) << rows[1].detail;
  EXPECT_EQ(rows[5], (DoctorRow{"quellmark", "no", std::string(kNotRunning)}));
  EXPECT_EQ(rows[6], (DoctorRow{"emergency stop", "ok", "off"}));
  EXPECT_EQ(rows[7], (DoctorRow{"action logs", "ok", home / "data/quellmark/sessions"}));

  // A session type that is set but empty still shows nothing after "=".
  auto empty = doctor({"XDG_SESSION_TYPE=", "DISPLAY="});
  ASSERT_FALSE(empty.empty());
  EXPECT_EQ(empty[0].detail, "none (XDG_SESSION_TYPE=, WAYLAND_DISPLAY=, DISPLAY=)");
}

// The JSON form holds the same rows as the text form, indented by two spaces per level, and each
// object has exactly the three keys.
TEST_F(Doctor, JsonGivesTheSameRowsIndented) {
  auto text = doctor();
  Finished f = testing::run_desktop({"doctor", "--json"}, "", home.path(),
                                    {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home / "nobus"});
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.out.starts_with("[\n  {\n    \"check\": \"session\",\n    \"state\": \"no\",\n    \"detail\": "
                                "\"none (XDG_SESSION_TYPE=, WAYLAND_DISPLAY=, DISPLAY=)\"\n  },\n  {\n"))
      << f.out;
  EXPECT_TRUE(f.out.ends_with("\n  }\n]\n")) << f.out;
  auto parsed = proto::json_value_from_bytes(f.out);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->is_array());
  std::vector<DoctorRow> rows;
  for (const proto::Value& v : parsed->as_array()) {
    ASSERT_TRUE(v.is_object());
    auto& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    rows.push_back({o.find("check")->as_string(), o.find("state")->as_string(), o.find("detail")->as_string()});
  }
  EXPECT_EQ(rows, text);

  // The flag counts anywhere in the rest, and only exactly.
  EXPECT_TRUE(testing::run_desktop({"doctor", "extra", "--json"}, "", home.path()).out.starts_with("[\n"));
  // The flag is case sensitive: "--JSON" leaves the padded text form.
  EXPECT_TRUE(testing::run_desktop({"doctor", "--JSON"}, "", home.path()).out.starts_with("session "));
}

// `snapshot` builds the application's status reply for a given mode; `questions` is how many
// requests the doctor must send, a ping first and then the mode query.
TEST_F(Doctor, TheTerminalApplicationsStateAndMode) {
  auto snapshot = [](std::string_view mode) {
    return R"({"ok":true,"data":{"mode":")" + std::string(mode) +
           R"(","estop":false,"pending":[],"sessions":[],"allowed":0,"denied":0}})";
  };
  const std::string pong = R"({"ok":true,"data":null})";
  struct Case {
    std::vector<FakeReply> replies;
    DoctorRow expected;
    size_t questions;
  } cases[] = {
      {{FakeReply::line(pong), FakeReply::line(snapshot("watch"))}, {"quellmark", "ok", "running; autonomy mode watch"}, 2},
      {{FakeReply::line(pong), FakeReply::line(snapshot("ask"))}, {"quellmark", "ok", "running; autonomy mode ask"}, 2},
      {{FakeReply::line(pong), FakeReply::line(snapshot("trusted"))},
       {"quellmark", "ok", "running; autonomy mode trusted"}, 2},
      // Running, but the snapshot cannot be read or is refused: the mode is not guessed.
      {{FakeReply::line(pong), FakeReply::line(R"({"ok":true,"data":{"mode":"sideways"}})")},
       {"quellmark", "ok", "running; autonomy mode ?"}, 2},
      {{FakeReply::line(pong), FakeReply::refuse("busy")}, {"quellmark", "ok", "running; autonomy mode ?"}, 2},
      {{FakeReply::line(pong), FakeReply::raw("junk\n")}, {"quellmark", "ok", "running; autonomy mode ?"}, 2},
      // A refused ping reads as not running, and the mode is not asked.
      {{FakeReply::refuse("no")}, {"quellmark", "no", std::string(kNotRunning)}, 1},
  };
  // A fresh fake application on the same socket for each case, answering with the queued replies
  // in order.
  for (auto& c : cases) {
    FakeApp app(app_sock);
    for (auto& r : c.replies) app.reply(r);
    auto rows = doctor();
    EXPECT_EQ(row(rows, "quellmark"), c.expected);
    auto requests = app.requests();
    ASSERT_EQ(requests.size(), c.questions);
    EXPECT_EQ(requests[0], "{\"cmd\":\"ping\"}\n");
    if (c.questions > 1) {
      EXPECT_EQ(requests[1], R"({"cmd":"agent-mode","mode":null,"minutes":null,"session":null})" "\n");
    }
  }

  // A ping that gets a reply nobody can read is shown with the control failure's text.
  FakeApp junk(app_sock);
  junk.reply(FakeReply::raw("junk\n"));
  DoctorRow got = row(doctor(), "quellmark");
  EXPECT_EQ(got.state, "no");
  EXPECT_TRUE(got.detail.starts_with("unreadable reply from the app: ")) << got.detail;
}

// Whatever sits at the stop path, an empty file or a directory, turns the stop on.
TEST_F(Doctor, AnythingAtTheEmergencyStopPathTurnsItOn) {
  const DoctorRow on{"emergency stop", "no", "ON: nothing is done (quellmark --agent resume)"};
  qm::testing::write_file(run + "/quellmark-estop", "");
  EXPECT_EQ(row(doctor(), "emergency stop"), on);
  ASSERT_EQ(::unlink((run + "/quellmark-estop").c_str()), 0);
  ASSERT_EQ(::mkdir((run + "/quellmark-estop").c_str(), 0700), 0);
  EXPECT_EQ(row(doctor(), "emergency stop"), on);
}

TEST_F(Doctor, SpeechNamesTheFirstProgramOrSaysThereIsNone) {
  // The expected row names espeak-ng, so the case runs only where espeak-ng is found and spd-say
  // is not.
  if (!locate_program("espeak-ng") || locate_program("spd-say")) GTEST_SKIP() << "needs espeak-ng and no spd-say";
  EXPECT_EQ(row(doctor(), "speech"), (DoctorRow{"speech", "ok", "espeak-ng (spoken replies are off in settings)"}));
  const std::string empty = home / "empty-bin";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  // A PATH holding only an empty directory hides every program, so speech and ocr both warn.
  auto rows = doctor({"PATH=" + empty});
  EXPECT_EQ(row(rows, "speech"),
            (DoctorRow{"speech", "warn", "no engine installed; replies stay silent (spoken replies are off in settings)"}));
  // Without tesseract the ocr row warns with the engine's own text.
  DoctorRow ocr = row(rows, "ocr");
  EXPECT_EQ(ocr.state, "warn");
  EXPECT_NE(ocr.detail.find("tesseract"), std::string::npos) << ocr.detail;

  // The setting is read, and nothing is spoken to find out.
  ASSERT_EQ(::mkdir((home / "config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "config/quellmark").c_str(), 0700), 0);
  // The settings file sits under the test home's config directory, and `speak = true` turns the
  // row's note from off to on.
  qm::testing::write_file(home / "config/quellmark/settings.toml", "[agents]\nspeak = true\n", 0600);
  EXPECT_EQ(row(doctor(), "speech"), (DoctorRow{"speech", "ok", "espeak-ng (spoken replies are on in settings)"}));
}

// The keyfile backend reads the switch from a file under the test home; "true" gives ok and
// "false" warns, and the hint follows the value either way.
TEST_F(Doctor, TheToolkitSwitchIsOkOnlyWhenItReadsTrue) {
  if (!locate_program("gsettings")) GTEST_SKIP() << "needs gsettings";
  const std::string hint = " (a11y_enable, or qm-desktop a11y enable --yes, switches it on with your consent)";
  ASSERT_EQ(::mkdir((home / "config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "config/glib-2.0").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "config/glib-2.0/settings").c_str(), 0700), 0);
  for (std::string value : {"false", "true"}) {
    qm::testing::write_file(home / "config/glib-2.0/settings/keyfile",
                            "[org/gnome/desktop/interface]\ntoolkit-accessibility=" + value + "\n");
    EXPECT_EQ(row(doctor({"GSETTINGS_BACKEND=keyfile"}), "toolkit-accessibility"),
              (DoctorRow{"toolkit-accessibility", value == "true" ? "ok" : "warn", value + hint}));
  }
  // No gsettings at all: the value is unknown, with the reason.
  const std::string empty = home / "empty-bin";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  // An empty PATH hides gsettings, so the value is unknown and the reason is given in brackets.
  DoctorRow unknown = row(doctor({"PATH=" + empty}), "toolkit-accessibility");
  EXPECT_EQ(unknown.state, "warn");
  EXPECT_TRUE(unknown.detail.starts_with("unknown (")) << unknown.detail;
  EXPECT_TRUE(unknown.detail.ends_with(hint)) << unknown.detail;
}

TEST_F(Doctor, OnXvfbTheSessionAndX11Rows) {
  auto x = qm::testing::Xvfb::start("1280x800x24");
  ASSERT_TRUE(x) << x.error();
  auto rows = doctor({"DISPLAY=" + x->display()});
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DoctorRow{"session", "ok", "x11 (XDG_SESSION_TYPE=, WAYLAND_DISPLAY=, DISPLAY=" + x->display() + ")"}));
  EXPECT_EQ(rows[1], (DoctorRow{"x11", "ok", x->display() + " 1280x800, XTEST present"}));
  // With a display, the x11 row joins the other eight rows, making nine.
  EXPECT_EQ(checks(rows).size(), 9u);

  // An X server started without XTEST must be reported as unusable.
  auto bare = qm::testing::Xvfb::start("640x480x24", {"-extension", "XTEST"});
  ASSERT_TRUE(bare) << bare.error();
  auto without = doctor({"DISPLAY=" + bare->display()});
  ASSERT_GE(without.size(), 2u);
  EXPECT_EQ(without[1].check, "x11");
  EXPECT_EQ(without[1].state, "no");
  EXPECT_TRUE(without[1].detail.starts_with("the X server has no XTEST extension")) << without[1].detail;
}

TEST_F(Doctor, TheAccessibilityBusOfALiveRegistryAndOfNone) {
  auto session = qm::testing::AtspiSession::start(true);
  ASSERT_TRUE(session) << session.error();
  auto demo = (*session)->start_app("qm-demo", "QM Demo");
  ASSERT_TRUE(demo) << demo.error();
  auto rows = doctor({"DISPLAY=" + (*session)->display(), "DBUS_SESSION_BUS_ADDRESS=" + (*session)->session_address()});
  // The one application counted is the demo started above.
  EXPECT_EQ(row(rows, "accessibility bus"),
            (DoctorRow{"accessibility bus", "ok", "answers; IsEnabled=Some(false); 1 application(s)"}));

  // No bus to ask: the connection's own words, unchanged.
  const std::string nobus = "unix:path=" + home / "nobus";
  // With no bus to reach, the row's detail must equal the connection error word for word.
  auto refused = A11y::connect(nobus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(row(doctor({"DBUS_SESSION_BUS_ADDRESS=" + nobus}), "accessibility bus"),
            (DoctorRow{"accessibility bus", "no", refused.error()}));
}

// The fake portal's script picks the interfaces it offers: "{}" offers all three, and the second
// script offers only the screenshot one. Ten rows are expected, with no x11 row even when DISPLAY
// is set beside WAYLAND_DISPLAY.
TEST_F(Doctor, OnWaylandThePortalRowsComeFromTheProbe) {
  auto bus = testing::start_portal_bus();
  ASSERT_TRUE(bus) << bus.error();
  ASSERT_TRUE(testing::start_fake_portal(**bus, home.path()));
  const DoctorRow input{"input and screen", "ok",
                        "through the portals: the first screenshot and the first input each show GNOME's consent "
                        "dialog unless it was allowed for good"};
  struct Case {
    std::string script;
    std::vector<std::string> env;
    std::string session, probe;
  } cases[] = {
      {"{}", {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0"},
       "wayland (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY=wayland-0, DISPLAY=)",
       "Screenshot yes, RemoteDesktop yes, ScreenCast yes"},
      // XWayland's DISPLAY beside the compositor adds no x11 row.
      {R"({"interfaces": ["org.freedesktop.portal.Screenshot"]})", {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:77"},
       "wayland (XDG_SESSION_TYPE=, WAYLAND_DISPLAY=wayland-1, DISPLAY=:77)", "Screenshot yes, RemoteDesktop no, ScreenCast no"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(testing::configure_fake_portal(**bus, c.script));
    c.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address());
    auto rows = doctor(c.env);
    EXPECT_EQ(checks(rows), (std::vector<std::string>{"session", "portals", "input and screen", "accessibility bus",
                                                      "toolkit-accessibility", "ocr", "speech", "quellmark",
                                                      "emergency stop", "action logs"}));
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], (DoctorRow{"session", "ok", c.session}));
    EXPECT_EQ(rows[1], (DoctorRow{"portals", "ok", c.probe}));
    EXPECT_EQ(rows[2], input);
    // The bus has no accessibility launcher on it.
    EXPECT_EQ(rows[3].state, "no");
    auto log = testing::fake_portal_log(**bus);
    ASSERT_TRUE(log) << log.error();
    // An empty log shows that the doctor only probes the portals and never requests a screenshot
    // or opens a session.
    EXPECT_EQ(*log, std::vector<std::string>{}) << "the doctor asks for no screenshot and no session";
  }
}

}  // namespace
}  // namespace qm::desktop
