// The portal backends against a private session bus: the scripted fake portal for the session,
// input and screenshots, Debian's portal frontend for the probe, and the blocking bridge alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "portal_bus.hpp"
#include "qm-desktop/backend/portal.hpp"
#include "qm-desktop/backend/portal_bridge.hpp"
#include "qm-desktop/backend/portal_client.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::EnvGuard;
using qm::testing::TempDir;
using testing::PrivateBus;
using Lines = std::vector<std::string>;

// These are the fake's log lines for the four set-up requests, in the order a PortalInput sends
// them before its first event. kSelectDevices is the form without a restore token.
const std::string kCreate = R"(CreateSession {"handle_token": true, "session_handle_token": true})";
const std::string kSelectDevices = R"(SelectDevices {"handle_token": true, "persist_mode": 2, "types": 3})";
const std::string kSelectSources = R"(SelectSources {"cursor_mode": 2, "handle_token": true, "multiple": false, "types": 1})";
const std::string kStart = R"(Start {"handle_token": true, "parent": ""})";

// One bus and one fake per suite; each test sets its own script and its own files.
class PortalFake : public ::testing::Test {
 protected:
  // Runs once for the suite, so one private bus and one fake portal serve every test, and the fake
  // writes its screenshots into shots_. If the bus fails to start, bus_ stays null and SetUp then
  // fails each test.
  static void SetUpTestSuite() {
    shots_ = new TempDir();
    auto bus = testing::start_portal_bus();
    ASSERT_TRUE(bus) << bus.error();
    // release() hands the bus to the static raw pointer so it outlives this function;
    // TearDownTestSuite deletes it.
    bus_ = bus->release();
    auto fake = testing::start_fake_portal(*bus_, shots_->path());
    ASSERT_TRUE(fake) << fake.error();
  }
  // The bus goes down before the screenshot directory the fake was writing into.
  static void TearDownTestSuite() {
    delete bus_;
    delete shots_;
    bus_ = nullptr;
  }
  // Each test points the session bus variable at the private bus through env_, and resets the fake
  // to its default script with an empty log, so no script or log line carries over from the
  // previous test.
  void SetUp() override {
    ASSERT_NE(bus_, nullptr);
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    configure("{}");
  }

  // home_ is a fresh directory per test, so the token file starts absent.
  std::string token_path() const { return home_ / "restore-token"; }
  // Replaces the fake's whole script, and the log comes back empty after each call. That is why
  // the tests compare log() only against what follows a configure.
  static void configure(const std::string& script) {
    auto done = testing::configure_fake_portal(*bus_, script);
    EXPECT_TRUE(done) << done.error();
  }
  // On a failed read the expectation fails and an empty list is returned, so the comparisons that
  // follow fail instead of reading a missing value.
  static Lines log() {
    auto lines = testing::fake_portal_log(*bus_);
    EXPECT_TRUE(lines) << lines.error();
    return lines ? *lines : Lines{};
  }

  static PrivateBus* bus_;
  static TempDir* shots_;
  TempDir home_;
  EnvGuard env_;
};
PrivateBus* PortalFake::bus_ = nullptr;
TempDir* PortalFake::shots_ = nullptr;

// These build the log lines the fake writes for an absolute motion, a keysym and a button. 42 is
// the stream the default script offers, as the first test expects.
std::string motion(int x, int y) { return "NotifyPointerMotionAbsolute 42 " + std::to_string(x) + ".0 " + std::to_string(y) + ".0"; }
std::string keysym(std::uint32_t k, int state) { return "NotifyKeyboardKeysym " + std::to_string(k) + " " + std::to_string(state); }
std::string button(int code, int state) { return "NotifyPointerButton " + std::to_string(code) + " " + std::to_string(state); }

// --- The session ---

using PortalSetUp = PortalFake;

// Walks five token files through one lazy set-up each. Before the first input event nothing is
// sent and no size is known. The first move sends the four set-up requests and the motion, and the
// token from the answer replaces the file with mode 0600. A later key adds exactly one line and no
// second set-up.
TEST_F(PortalSetUp, FirstInputSetsUpOnceWithTheSavedTokenAndKeepsTheNewOne) {
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    std::optional<std::string> sent;
  };
  // The file content is trimmed of ASCII whitespace and U+00A0 before it is sent. A blank file, or
  // one that is not valid UTF-8, sends no restore_token, the same as having no file.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"old-token\n", "old-token"},
      {"\t old-token \u00a0", "old-token"},
      {" \n\t", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // configure clears the log and makes the answer carry new-token. Removing the file makes each
    // case start from its own content only.
    configure(R"({"restore_token": "new-token"})");
    std::filesystem::remove(token_path());
    if (c.file) qm::testing::write_file(token_path(), *c.file, 0600);
    PortalInput input(token_path());
    EXPECT_EQ(input.pointer_position(), (Point{0, 0}));
    EXPECT_FALSE(input.input_size());
    EXPECT_EQ(log(), Lines{});

    ASSERT_TRUE(input.move_to(100, 200));
    // The expected SelectDevices line carries the trimmed token between persist_mode and types,
    // with the keys in sorted order.
    std::string select = c.sent ? R"(SelectDevices {"handle_token": true, "persist_mode": 2, "restore_token": ")" + *c.sent +
                                      R"(", "types": 3})"
                                : kSelectDevices;
    EXPECT_EQ(log(), (Lines{kCreate, select, kSelectSources, kStart, motion(100, 200)}));
    EXPECT_EQ(qm::testing::read_file(token_path()), "new-token");
    EXPECT_EQ(qm::testing::file_mode(token_path()), 0600);
    EXPECT_EQ(input.pointer_position(), (Point{100, 200}));
    // 1920x1080 is the size of the stream in the default script.
    EXPECT_EQ(input.input_size(), (Size{1920, 1080}));

    ASSERT_TRUE(input.key(0x61, true));
    EXPECT_EQ(log().size(), 6u) << "no second set-up";
    EXPECT_EQ(log().back(), keysym(0x61, 1));
  }
}

// With streams [[42,0,0],[43,800,600]] the input size comes from the first stream: its 0x0 is
// reported as 1x1, not 800x600.
TEST_F(PortalSetUp, StreamsShapeThePointerAndTheInputSize) {
  // Without a token in the answer the file is left as it was.
  qm::testing::write_file(token_path(), "kept", 0600);
  configure(R"({"streams": [[42, 0, 0], [43, 800, 600]]})");
  PortalInput zero(token_path());
  // A 0,0 scroll needs the session but emits no wheel event, so the log holds only the four set-up
  // lines.
  ASSERT_TRUE(zero.scroll(0, 0));  // sets up, sends nothing
  EXPECT_EQ(log(), (Lines{kCreate, R"(SelectDevices {"handle_token": true, "persist_mode": 2, "restore_token": "kept", "types": 3})",
                          kSelectSources, kStart}));
  EXPECT_EQ(zero.input_size(), (Size{1, 1}));
  EXPECT_EQ(qm::testing::read_file(token_path()), "kept");

  // With no stream there is no pointer target, so motion fails with kPortalNoStream and leaves the
  // position as it was. Keyboard input still goes through the same session.
  configure(R"({"streams": []})");
  PortalInput keyboard_only(token_path());
  auto moved = keyboard_only.move_to(5, 5);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kPortalNoStream);
  EXPECT_EQ(keyboard_only.pointer_position(), (Point{0, 0}));
  EXPECT_FALSE(keyboard_only.input_size());
  EXPECT_TRUE(keyboard_only.type_char(U'a'));
  // type_char sends a press and then a release, so the last line is the release with state 0.
  EXPECT_EQ(log().back(), keysym(0x61, 0));

  // A stream with null sizes still gives motion a node id, but no input size is reported.
  configure(R"({"streams": [[7, null, null]]})");
  PortalInput no_size(token_path());
  ASSERT_TRUE(no_size.move_to(1, 2));
  EXPECT_EQ(log().back(), "NotifyPointerMotionAbsolute 7 1.0 2.0");
  EXPECT_FALSE(no_size.input_size());
}

// Each set-up failure is remembered by that PortalInput: a refused dialog (Start code 1 or 2) or
// an earlier request that fails. Later calls answer kPortalFailedEarlier without touching the bus.
// Screenshots go through a separate PortalCapture and keep working.
TEST_F(PortalSetUp, AFailedSetUpIsLatchedForInputButNotForScreenshots) {
  struct Case {
    std::string script;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"codes": {"Start": 1}})", "the person did not allow the agent to use the keyboard and pointer: "},
      {R"({"codes": {"Start": 2}})", "the person did not allow the agent to use the keyboard and pointer: "},
      {R"({"codes": {"CreateSession": 2}})", "portal session: "},
      {R"({"codes": {"SelectDevices": 2}})", "portal select: "},
      {R"({"codes": {"SelectSources": 2}})", "portal sources: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    configure(c.script);
    PortalInput input(token_path());
    auto first = input.button(MouseButton::left, true);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with(c.error_start)) << first.error();
    // The failed press is not counted as a held button.
    EXPECT_TRUE(input.held_buttons().empty());
    auto calls = log().size();
    for (auto later : {input.key(0x61, true), input.move_to(1, 1), input.scroll(0, 1), input.type_char(U'x')}) {
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error(), kPortalFailedEarlier);
    }
    // Nothing is held after the failure, so release_all must send nothing.
    input.release_all();
    EXPECT_EQ(log().size(), calls) << "nothing sent after the failure";
    // No answer carried a token, so no token file is written.
    EXPECT_FALSE(std::filesystem::exists(token_path()));
    auto shot = PortalCapture().capture();
    EXPECT_TRUE(shot) << shot.error();
  }
}

// The bus address names a socket that does not exist. The first call reports the portal
// unavailable, the second the latched failure, and the probe reports the bus itself as missing.
TEST_F(PortalSetUp, NoSessionBus) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus"));
  PortalInput input(token_path());
  auto first = input.key(0x61, true);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("the RemoteDesktop portal is not available: ")) << first.error();
  EXPECT_EQ(input.key(0x61, true).error(), kPortalFailedEarlier);
  EXPECT_EQ(probe_portals_blocking(), "no session bus");
}

// --- Limits (each waits out a real timer of a few seconds) ---

using PortalLimits = PortalFake;

// The second constructor argument is the consent limit in seconds. Here Start is never answered,
// and the call must end within one second plus the allowed lateness.
TEST_F(PortalLimits, AnUnansweredDialogEndsAtTheConsentLimit) {
  configure(R"({"silent": ["Start"]})");
  PortalInput input(token_path(), 1);
  auto begun = std::chrono::steady_clock::now();
  auto first = input.key(0x61, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the portal's consent dialog was not answered");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s + qm::testing::kLateness);
  EXPECT_EQ(input.key(0x61, true).error(), kPortalFailedEarlier);
}

// One thread is inside the set-up with the dialog up. A second call from this thread does not
// start a set-up of its own: it waits for the first one and takes over its latched failure, so
// CreateSession appears once.
TEST_F(PortalLimits, ACallWaitingOnAFailingSetUpDoesNotAskAgain) {
  configure(R"({"silent": ["Start"]})");
  PortalInput input(token_path(), 3);
  std::optional<base::Result<void>> first;
  std::thread setting_up([&] { first = input.key(0x61, true); });
  // The dialog is up: the set-up holds the session until its consent limit.
  const auto deadline = std::chrono::steady_clock::now() + qm::testing::kEventually;
  // Polls the fake's log until the Start request shows the dialog is up. It gives up at
  // kEventually, so a broken set-up cannot hang the test.
  auto asked = [&] {
    for (const auto& line : log())
      if (line.starts_with("Start ")) return true;
    return false;
  };
  while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto second = input.move_to(1, 1);
  setting_up.join();
  // first is written by the thread; the join above orders that write before this read.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), "the portal's consent dialog was not answered");
  EXPECT_EQ(second.error(), kPortalFailedEarlier);
  std::size_t sessions = 0;
  for (const auto& line : log()) sessions += line.starts_with("CreateSession ") ? 1 : 0;
  EXPECT_EQ(sessions, 1u) << "the person is asked once";
}

TEST_F(PortalLimits, AnUnansweredSetUpEndsAtTheConnectingLimit) {
  // The shortest "connecting" limit the consent limit allows: 0 + 10 s.
  configure(R"({"hang": ["CreateSession"]})");
  // With hang, CreateSession is never answered at all, so the error names the connecting phase and
  // its limit, not the consent dialog.
  PortalInput input(token_path(), 0);
  auto first = input.move_to(1, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the portal did not answer (connecting, 10 s)");
  EXPECT_EQ(input.move_to(1, 1).error(), kPortalFailedEarlier);
}

// A keysym press that never gets an answer fails after five seconds. The key is not counted as
// held, and no release follows it.
TEST_F(PortalLimits, AnUnansweredKeyEndsAtFiveSeconds) {
  configure(R"({"hang": ["NotifyKeyboardKeysym"]})");
  PortalInput input(token_path());
  auto first = input.type_char(U'a');
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the portal did not answer (a key, 5 s)");
  EXPECT_TRUE(input.held_keys().empty());
  EXPECT_EQ(log().back(), keysym(0x61, 1)) << "no release after a failed press";
}

// --- Input bookkeeping ---

using PortalInputOps = PortalFake;

// A fresh PortalInput with nothing held sends nothing, not even the set-up. Keys are then released
// in reverse press order (B, A), and buttons in press order. 273, 274 and 272 are the Linux button
// codes for right, middle and left.
TEST_F(PortalInputOps, ReleaseAllLetsGoOfKeysLastFirstThenButtonsInPressOrder) {
  PortalInput fresh(token_path());
  fresh.release_all();
  EXPECT_EQ(log(), Lines{}) << "nothing held, nothing set up";

  configure(R"({"fail": [["NotifyKeyboardKeysym", 98, 0]]})");
  PortalInput input(token_path());
  ASSERT_TRUE(input.key('A', true));
  ASSERT_TRUE(input.key('B', true));
  ASSERT_TRUE(input.button(MouseButton::right, true));
  ASSERT_TRUE(input.button(MouseButton::middle, true));
  ASSERT_TRUE(input.button(MouseButton::left, true));
  auto before = log().size();
  input.release_all();
  Lines sent = log();
  // Drops the lines logged before release_all, so only its own output is compared.
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(sent, (Lines{keysym('B', 0), keysym('A', 0), button(273, 0), button(274, 0), button(272, 0)}));
  EXPECT_TRUE(input.held_keys().empty());
  EXPECT_TRUE(input.held_buttons().empty());
}

// held_keys and held_buttons change only when the fake accepts the call. Keys are kept per press:
// A, B, A and then a release of A leaves A, B. Buttons are kept per button: one release ends two
// presses of left. The script fails keysym 99 in any state and the right-button press.
TEST_F(PortalInputOps, HeldKeysAndButtonsFollowSuccessfulCallsOnly) {
  configure(R"({"fail": [["NotifyKeyboardKeysym", 99], ["NotifyPointerButton", 273, 1]]})");
  PortalInput input(token_path());
  ASSERT_TRUE(input.key('A', true));
  ASSERT_TRUE(input.key('B', true));
  ASSERT_TRUE(input.key('A', true));
  ASSERT_TRUE(input.key('A', false));
  EXPECT_EQ(input.held_keys(), (std::vector<std::uint32_t>{'A', 'B'})) << "the last A went";

  ASSERT_TRUE(input.button(MouseButton::left, true));
  ASSERT_TRUE(input.button(MouseButton::left, true));
  ASSERT_TRUE(input.button(MouseButton::left, false));
  EXPECT_TRUE(input.held_buttons().empty()) << "one release lets go of both";

  auto pressed = input.button(MouseButton::right, true);
  ASSERT_FALSE(pressed);
  EXPECT_TRUE(pressed.error().starts_with("portal button: ")) << pressed.error();
  // 'c' is keysym 99, which the script fails. The press fails, so no release is sent and the held
  // lists stay as they were.
  auto typed = input.type_char(U'c');
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("portal key: ")) << typed.error();
  EXPECT_EQ(log().back(), keysym('c', 1)) << "a failed press is not released";
  EXPECT_TRUE(input.held_buttons().empty());
  EXPECT_EQ(input.held_keys(), (std::vector<std::uint32_t>{'A', 'B'}));
}

// Each character maps to a keysym through portal_keysym_for and is typed as a press then a
// release. Tab, newline and carriage return map to X11 function keysyms, with both line ends
// giving 0xff0d. Latin-1 printable characters keep their code point. Control characters, DEL and
// anything beyond Latin-1 get 0x1000000 plus the code point.
TEST_F(PortalInputOps, TypedCharactersAsKeysyms) {
  const std::pair<char32_t, std::uint32_t> cases[] = {
      {U'a', 0x61},      {U'\t', 0xff09},   {U'\n', 0xff0d},        {U'\r', 0xff0d}, {U'\u00e9', 233},
      {U'\u20ac', 0x10020ac}, {U'\x7f', 0x100007f}, {U'\u00a0', 160}, {U'~', 126},     {U'\x1b', 0x100001b},
  };
  PortalInput input(token_path());
  // The first input call logs the set-up lines; doing it here keeps them out of the per-character
  // comparison.
  ASSERT_TRUE(input.scroll(0, 0));  // the set-up, out of the way
  for (auto [c, sym] : cases) {
    EXPECT_EQ(portal_keysym_for(c), sym) << static_cast<std::uint32_t>(c);
    auto before = log().size();
    ASSERT_TRUE(input.type_char(c));
    Lines sent = log();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, (Lines{keysym(sym, 1), keysym(sym, 0)}));
  }
  EXPECT_TRUE(input.held_keys().empty());
}

// scroll(-2, 3) sends axis 0 with the vertical 3 first, then axis 1 with the horizontal -2. When
// the vertical step fails, nothing more is sent for that call. A zero vertical step is skipped, so
// scroll(4, 0) sends only axis 1.
TEST_F(PortalInputOps, ScrollSendsTheVerticalStepFirstAndStopsAtAFailure) {
  PortalInput input(token_path());
  ASSERT_TRUE(input.scroll(-2, 3));
  Lines sent = log();
  EXPECT_EQ(Lines(sent.end() - 2, sent.end()), (Lines{"NotifyPointerAxisDiscrete 0 3", "NotifyPointerAxisDiscrete 1 -2"}));

  configure(R"({"fail": [["NotifyPointerAxisDiscrete", 0]]})");
  auto failed = input.scroll(4, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("portal wheel: ")) << failed.error();
  // configure cleared the log, so this is the whole output of the failed call: the vertical step
  // alone.
  EXPECT_EQ(log(), (Lines{"NotifyPointerAxisDiscrete 0 1"}));
  ASSERT_TRUE(input.scroll(4, 0));
  EXPECT_EQ(log().back(), "NotifyPointerAxisDiscrete 1 4");
}

// --- Screenshots ---

using PortalScreenshot = PortalFake;

// The fake writes a 120x90 picture into shots_. The capture decodes it and deletes the file,
// leaving the directory empty.
TEST_F(PortalScreenshot, ThePictureIsReadAndItsFileRemoved) {
  configure(R"({"shot": [120, 90]})");
  auto shot = PortalCapture().capture();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 120u);
  EXPECT_EQ(shot->height, 90u);
  EXPECT_EQ(log(), (Lines{R"(Screenshot {"handle_token": true, "interactive": false, "modal": false, "parent": ""})"}));
  EXPECT_TRUE(std::filesystem::is_empty(shots_->path())) << "the file was removed";
}

// The URI is percent-encoded and points at a file that is not a picture. Decoding fails, and the
// file is still removed.
TEST_F(PortalScreenshot, AFileThatDoesNotDecodeIsStillRemoved) {
  std::string path = home_ / "not a png.png";
  qm::testing::write_file(path, "not a picture", 0600);
  configure(R"({"uri": "file://)" + (home_.path() + "/not%20a%20png.png") + R"("})");
  auto shot = PortalCapture().capture();
  ASSERT_FALSE(shot);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A URI that is not a file is refused with the URI in the message. Response code 1 is a refusal. A
// script listing no interfaces changes only the version properties the probe reads.
TEST_F(PortalScreenshot, RefusalsAndAnswersThatAreNotFiles) {
  configure(R"({"uri": "https://example.org/x.png"})");
  EXPECT_EQ(PortalCapture().capture().error(), "the portal answered with https://example.org/x.png, which is not a file");
  configure(R"({"codes": {"Screenshot": 1}})");
  EXPECT_TRUE(PortalCapture().capture().error().starts_with("the screenshot was not allowed or failed: "));
  configure(R"({"interfaces": []})");  // the version property only; Screenshot still answers
  EXPECT_TRUE(PortalCapture().capture());
}

// A Response from anyone but the portal, and a file that is not a plain file of ours, change nothing.
TEST_F(PortalScreenshot, OnlyThePortalsAnswerAndOnlyAPlainFileOfOursIsTaken) {
  std::string victim = home_ / "precious.png";
  qm::testing::write_file(victim, "the user's own file", 0600);
  // impostor_uri makes the fake send an extra Response with the victim's path from another sender.
  // The capture must take the real 10x10 shot and leave the victim alone.
  configure(R"({"impostor_uri": "file://)" + victim + R"(", "shot": [10, 10]})");
  auto shot = PortalCapture().capture();
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 10u);
  EXPECT_EQ(qm::testing::read_file(victim), "the user's own file");

  // Builds one path of each kind that must be refused: a directory, a symlink to the victim and a
  // 300 MiB file. A FIFO is added below, and /dev/zero comes in as a device.
  std::string dir = home_ / "a-dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string link = home_ / "link.png";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string big = home_ / "big.png";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{300} << 20), 0);  // sparse: no 300 MiB written
    ::close(fd);
  }
  std::string fifo = home_ / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each path is refused with a message that names it, and lstat shows each one still in place, so
  // nothing was removed.
  for (const std::string& path : {std::string("/dev/zero"), dir, link, big, fifo}) {
    SCOPED_TRACE(path);
    configure(R"({"uri": "file://)" + path + R"("})");
    auto refused = PortalCapture().capture();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot read the screenshot " + path + ": ")) << refused.error();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "left in place";
  }
  // The symlink case must not have changed the file it points at either.
  EXPECT_EQ(qm::testing::read_file(victim), "the user's own file");

  // Only root can give a file to another owner. The capture refuses a file that does not belong to
  // the caller, and leaves it in place.
  if (qm::testing::running_as_root()) {
    std::string theirs = home_ / "theirs.png";
    qm::testing::write_file(theirs, "someone else's", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    configure(R"({"uri": "file://)" + theirs + R"("})");
    EXPECT_EQ(PortalCapture().capture().error(), "cannot read the screenshot " + theirs + ": it belongs to uid 65534");
    EXPECT_TRUE(std::filesystem::exists(theirs));
  }
}

// --- The probe ---

using PortalProbe = PortalFake;

// The probe reads only each portal's version property. With the default script all three answer,
// and with only Screenshot listed the other two say no. No request is logged.
TEST_F(PortalProbe, AnswersWhichPortalsGiveTheirVersion) {
  EXPECT_EQ(probe_portals_blocking(), "Screenshot yes, RemoteDesktop yes, ScreenCast yes");
  configure(R"({"interfaces": ["org.freedesktop.portal.Screenshot"]})");
  EXPECT_EQ(probe_portals_blocking(), "Screenshot yes, RemoteDesktop no, ScreenCast no");
  EXPECT_EQ(log(), Lines{}) << "the probe starts no request";
}

// Runs the real portal frontend on a fresh private bus, with empty config and data directories and
// no desktop named. No backend is found, and the probe reports all three portals as absent. The
// variables are set before the frontend is started.
TEST(PortalProbeFrontend, TheFrontendWithoutABackendOffersNone) {
  ASSERT_EQ(::access("/usr/libexec/xdg-desktop-portal", X_OK), 0)
      << "xdg-desktop-portal is not installed (package xdg-desktop-portal; run scripts/setup)";
  auto bus = testing::start_portal_bus();
  ASSERT_TRUE(bus) << bus.error();
  TempDir home;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", home / "config");
  env.set("XDG_DATA_HOME", home / "data");
  env.set("XDG_CURRENT_DESKTOP", "none");
  auto started = (*bus)->start_service({"/usr/libexec/xdg-desktop-portal"}, "org.freedesktop.portal.Desktop");
  ASSERT_TRUE(started) << started.error();
  env.set("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  EXPECT_EQ(probe_portals_blocking(), "Screenshot no, RemoteDesktop no, ScreenCast no");
}

// --- Pieces without a bus ---

TEST(PortalPieces, FileUriToPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"file://localhost", std::nullopt},
      {"file://", std::nullopt},
      {"file://host/x", std::nullopt},
      {"file:///tmp/%zz.png", std::nullopt},
      {"file:///tmp/a%", "/tmp/a%"},
      {"file:///tmp/a%4", "/tmp/a%4"},
      {"file:///tmp/%41%6a", "/tmp/Aj"},
      {"file:///tmp/%ff", std::nullopt},
      {"file:///tmp/%c3%a9", "/tmp/\u00e9"},
      {"FILE:///tmp/x", std::nullopt},
      {"file:tmp/x", std::nullopt},
      {"/tmp/x.png", std::nullopt},
  };
  for (auto [uri, path] : cases) EXPECT_EQ(file_uri_to_path(uri), path) << uri;
}

// Ready after a given number of polls, woken by a thread of its own each time.
class CountedExchange final : public PortalExchange<int> {
 public:
  // polls is how many polls return nothing before the value. left_-- <= 0 tests the old count, so
  // 3 gives three empty polls and then the value on the fourth.
  CountedExchange(int polls, int value, std::function<void()> inside = {})
      : left_(polls), value_(value), inside_(std::move(inside)) {}
  // inside_ runs first on every poll, the last one included. Each empty poll starts a detached
  // thread that wakes the parker 2 ms later, so the wake always comes from another thread.
  std::optional<int> poll(Parker& parker) override {
    if (inside_) inside_();
    if (left_-- <= 0) return value_;
    std::thread([w = parker.waker()] {
      std::this_thread::sleep_for(2ms);
      w.wake();
    }).detach();
    return std::nullopt;
  }

 private:
  int left_;
  int value_;
  std::function<void()> inside_;
};

// The outer exchange polls four times, and its hook runs a nested block_on on each poll. Four
// inner waits therefore finish before the outer one returns 7. Each inner value is 100 plus the
// number of results so far, giving 100 to 103.
TEST(PortalBridge, AWaitInsideAWaitCompletesAndTheOuterOneAfterIt) {
  std::vector<int> inner_results;
  CountedExchange outer(3, 7, [&] {
    CountedExchange inner(2, static_cast<int>(inner_results.size()) + 100);
    inner_results.push_back(block_on(inner));
  });
  EXPECT_EQ(block_on(outer), 7);
  EXPECT_EQ(inner_results, (std::vector<int>{100, 101, 102, 103}));
  // The thread's own parker is free again for the next wait.
  CountedExchange after(1, 9);
  EXPECT_EQ(block_on(after), 9);
}

// wake_at sets a deadline and park returns no earlier than it; both ends are measured on
// PortalClock.
TEST(PortalBridge, ParkingEndsAtTheMomentAsked) {
  Parker parker;
  auto begun = PortalClock::now();
  parker.wake_at(begun + 30ms);
  parker.park();
  EXPECT_GE(PortalClock::now() - begun, 30ms);
}

}  // namespace
}  // namespace qm::desktop
