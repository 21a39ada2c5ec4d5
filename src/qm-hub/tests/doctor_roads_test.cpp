// The doctor's rows for the roads: from a running hub's link statuses, each road in each state,
// and from the settings and the files when no hub runs.

#include "qm-hub/cli/doctor_roads.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "qm-base/os_error.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;
using Links = std::map<std::string, std::string>;

// The suffix a link status carries when the hub will try the road again; cases append it to a
// status and expect it kept as is, followed by the tries_again sentence.
constexpr const char* kRetry = "; failed at 13:40:02 UTC, trying again at 13:40:04 UTC";

// The base settings of every test here: the four remote roads switched on and a relay URL over
// TLS, so each road gets a row; the tests change one field at a time from this.
qm::config::Settings every_road() {
  qm::config::Settings s;
  auto& hub = s.hub;
  hub.telegram.enabled = true;
  hub.slack.enabled = true;
  hub.relay.enabled = true;
  hub.relay.url = "wss://relay.example.org";
  hub.ploverd.enabled = true;
  return s;
}

// The row named `name` of `rows`; a failure when there is none.
DoctorRow row_of(const std::vector<DoctorRow>& rows, const std::string& name) {
  for (const auto& row : rows)
    if (row.name == name) return row;
  ADD_FAILURE() << "no row " << name;
  return {};
}

// Feeds one link status at a time, as a running hub would report it, and checks the verdict and
// the whole detail: an ok row repeats the status word for word, and a failing or paused row adds
// the remedy for that road.
TEST(DoctorRoads, ARunningHubsStatusGivesEachRoadsRow) {
  // One road in one state: the row to look up, the key its status is filed under, the status text,
  // and the row expected back.
  struct Case {
    const char* what;
    std::string name;  // the row
    std::string link;  // the status key
    std::string status;
    Verdict verdict;
    std::string detail;  // what the row's detail begins with, or all of it
  };
  // Appended to a detail only when the status ends with the retry suffix, as in the unreachable
  // and failing cases.
  const std::string tries_again =
      "; the hub tries again by itself, and the road comes back once the service answers";
  // Example: "telegram unreachable" sends "cannot reach Telegram: refused" plus kRetry and expects
  // fail with that text plus tries_again; a status starting "off:" gets a token or model remedy
  // and no retry sentence, and "paused" is a warn.
  const Case cases[] = {
      {"telegram up", "telegram", "telegram", "polling as @bot", Verdict::ok, "polling as @bot"},
      {"telegram unreachable", "telegram", "telegram", std::string("cannot reach Telegram: refused") + kRetry,
       Verdict::fail, std::string("cannot reach Telegram: refused") + kRetry + tries_again},
      {"telegram refused", "telegram", "telegram", "off: Telegram refused the token: Unauthorized", Verdict::fail,
       "off: Telegram refused the token: Unauthorized; check the bot token (hub.telegram.token_ref), then restart the "
       "hub"},
      {"telegram cut", "telegram", "telegram", "paused while remote access is cut", Verdict::warn,
       "paused while remote access is cut; `qm-hub admin uncut` restores it"},
      {"slack up", "slack", "slack", "connected (Socket Mode)", Verdict::ok, "connected (Socket Mode)"},
      {"slack app token refused", "slack", "slack", "off: Slack refused the app token: not_allowed_token_type",
       Verdict::fail,
       "off: Slack refused the app token: not_allowed_token_type; check the tokens (hub.slack.app_token_ref, "
       "hub.slack.bot_token_ref), then restart the hub"},
      {"slack failing", "slack", "slack", std::string("auth.test failed (HTTP 503): no reason given") + kRetry,
       Verdict::fail, std::string("auth.test failed (HTTP 503): no reason given") + kRetry + tries_again},
      {"relay up", "relay", "relay", "connected to relay.example.org", Verdict::ok, "connected to relay.example.org"},
      {"relay unreachable", "relay", "relay", std::string("not connected: refused") + kRetry, Verdict::fail,
       std::string("not connected: refused") + kRetry + tries_again},
      {"gateway answered", "work orders", "work_orders", "the gateway at ws://127.0.0.1:7480/ws answered at 13:40:02 UTC",
       Verdict::ok, "the gateway at ws://127.0.0.1:7480/ws answered at 13:40:02 UTC"},
      {"gateway unreachable", "work orders", "work_orders",
       "cannot reach the gateway at ws://127.0.0.1:7480/ws: refused (failed at 13:40:02 UTC)", Verdict::fail,
       "cannot reach the gateway at ws://127.0.0.1:7480/ws: refused (failed at 13:40:02 UTC); start the gateway or fix "
       "hub.ploverd.url (the next work order tries again)"},
      {"voice ready", "voice", "voice", "ready (model /m/ggml-tiny.bin)", Verdict::ok, "ready (model /m/ggml-tiny.bin)"},
      {"no model", "voice", "voice", "off: no speech model was found: download one in Quellmark's settings",
       Verdict::fail,
       "off: no speech model was found: download one in Quellmark's settings; see where to get a speech model in the "
       "README, then restart the hub"},
      {"the helper failed", "voice", "voice",
       "the last note failed at 13:40:02 UTC: the speech helper failed: qm-stt transcribe: loading the model failed: x",
       Verdict::fail,
       "the last note failed at 13:40:02 UTC: the speech helper failed: qm-stt transcribe: loading the model failed: x; "
       "see where to get a speech model in the README, then restart the hub"},
  };
  // road_rows takes the paths; a fresh temporary data folder keeps anything derived from it empty
  // and private to this test.
  TempDir dir;
  qm::config::Paths paths;
  paths.data = dir / "data";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each call carries only the one status under test; the last argument, the folder where
    // tailscale is looked for, stays empty because no case here needs it.
    const DoctorRow row = row_of(road_rows(every_road(), paths, Links{{c.link, c.status}}, std::nullopt), c.name);
    EXPECT_EQ(row.verdict, c.verdict);
    EXPECT_EQ(row.detail, c.detail);
  }
}

// The phone row depends on which of the relay and the tailnet the settings turn on and, when a hub
// runs, on that road's status.
TEST(DoctorRoads, ThePhoneRowSaysWhatIsOn) {
  TempDir dir;
  qm::config::Paths paths;
  paths.data = dir / "data";
  qm::config::Settings none;
  // Settings with nothing turned on and no hub: the phone's row is the only one, and it warns.
  const auto alone = road_rows(none, paths, std::nullopt, std::nullopt);
  ASSERT_EQ(alone.size(), 1u);  // no road configured: the phone's row only
  EXPECT_EQ(alone[0], (DoctorRow{Verdict::warn, "phone",
                                 "the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] "
                                 "enabled = true, or [hub.tailnet] serve = true)"}));
  // The relay off while the hub runs: never "through the relay".
  EXPECT_EQ(row_of(road_rows(none, paths, Links{{"relay", "connected to r"}}, std::nullopt), "phone").verdict,
            Verdict::warn);

  // The relay turned on: connected gives ok, not connected gives fail pointing at the relay's row,
  // and no hub at all gives ok "once it runs".
  const auto relay = every_road();
  EXPECT_EQ(row_of(road_rows(relay, paths, Links{{"relay", "connected to r"}}, std::nullopt), "phone"),
            (DoctorRow{Verdict::ok, "phone", "the phone reaches the hub through the relay"}));
  EXPECT_EQ(row_of(road_rows(relay, paths, Links{{"relay", std::string("not connected: x") + kRetry}}, std::nullopt),
                   "phone"),
            (DoctorRow{Verdict::fail, "phone", "the phone cannot reach the hub now: the relay is not up (see its row)"}));
  EXPECT_EQ(row_of(road_rows(relay, paths, std::nullopt, std::nullopt), "phone"),
            (DoctorRow{Verdict::ok, "phone", "the phone reaches the hub through the relay once it runs"}));
  // The tailnet taking the relay's place: relay off, tailscale serve on, and a tailnet status
  // reported by the hub.
  auto tailnet = relay;
  tailnet.hub.relay.enabled = false;
  tailnet.hub.tailnet.serve = true;
  EXPECT_EQ(row_of(road_rows(tailnet, paths, Links{{"tailnet", "published at https://box.ts.net"}}, std::nullopt),
                   "phone"),
            (DoctorRow{Verdict::ok, "phone", "the phone reaches the hub through the tailnet"}));
}

// No hub: the settings and the files they name.
TEST(DoctorRoads, WithoutAHubTheSettingsAndFilesAreChecked) {
  // EnvGuard puts back every variable it set when the test ends, so the token, the helper path and
  // the unset variable do not leak into other tests.
  TempDir dir;
  qm::testing::EnvGuard env;
  qm::config::Paths paths;
  paths.data = dir / "data";
  // QM_DOCTOR_TOKEN resolves for every env: token reference below; QM_DOCTOR_NONE is unset so a
  // reference to it fails with "not set".
  env.set("QM_DOCTOR_TOKEN", "t0ken");
  env.set("QM_DOCTOR_NONE", std::nullopt);
  // A speech helper the hub would run, and models good and bad.
  write_file(dir / "qm-stt", "#!/bin/sh\n", 0755);
  env.set("QM_STT_BIN", dir / "qm-stt");
  // A file the voice check accepts as a model: a four-byte header then 60 zero bytes; the text
  // file has the wrong header and the two-byte file is too short for one.
  write_file(dir / "ggml-good.bin", std::string("lmgg") + std::string(60, '\0'));
  write_file(dir / "ggml-text.bin", "not a model at all");
  write_file(dir / "ggml-short.bin", "lm");

  // Builds fresh settings on every call so each case below starts from the same all-good state and
  // changes only its own field.
  auto settings = [&] {
    auto s = every_road();
    s.hub.telegram.token_ref = "env:QM_DOCTOR_TOKEN";
    s.hub.slack.app_token_ref = "env:QM_DOCTOR_TOKEN";
    s.hub.slack.bot_token_ref = "env:QM_DOCTOR_TOKEN";
    s.hub.ploverd.token_ref = "env:QM_DOCTOR_TOKEN";
    s.hub.voice.model_file = dir / "ggml-good.bin";
    return s;
  };
  // With every token resolving, a valid model and a runnable helper, every row is ok; the voice
  // detail names the helper and then the model.
  const auto good = road_rows(settings(), paths, std::nullopt, std::nullopt);
  for (const auto& row : good) EXPECT_EQ(row.verdict, Verdict::ok) << row.name << ": " << row.detail;
  EXPECT_EQ(row_of(good, "voice").detail, dir / "qm-stt" + " with the model " + dir / "ggml-good.bin");

  struct Case {
    const char* what;
    std::function<void(qm::config::Settings&)> change;
    std::string name;
    std::string detail;
  };
  const Case cases[] = {
      {"telegram token", [](auto& s) { s.hub.telegram.token_ref = "env:QM_DOCTOR_NONE"; }, "telegram",
       "env:QM_DOCTOR_NONE does not resolve: env:QM_DOCTOR_NONE: not set (fix hub.telegram.token_ref)"},
      {"slack bot token", [](auto& s) { s.hub.slack.bot_token_ref = "env:QM_DOCTOR_NONE"; }, "slack",
       "env:QM_DOCTOR_NONE does not resolve: env:QM_DOCTOR_NONE: not set (fix hub.slack.bot_token_ref)"},
      {"gateway elsewhere in the clear", [](auto& s) { s.hub.ploverd.url = "ws://gateway.example.org/ws"; },
       "work orders",
       "hub.ploverd.url = ws://gateway.example.org/ws: a service that is not on this machine must be reached over TLS "
       "(wss:// or https://)"},
      {"gateway no address", [](auto& s) { s.hub.ploverd.url = "gateway"; }, "work orders",
       "hub.ploverd.url is not a usable address: gateway: no scheme (fix hub.ploverd.url)"},
      {"relay in the clear", [](auto& s) { s.hub.relay.url = "ws://relay.example.org"; }, "relay",
       "hub.relay.url = ws://relay.example.org: a service that is not on this machine must be reached over TLS "
       "(wss:// or https://)"},
      {"model missing", [&](auto& s) { s.hub.voice.model_file = dir / "gone.bin"; }, "voice",
       "hub.voice.model_file = " + dir / "gone.bin" + " is not there"},
      {"no model at all", [&](auto& s) { s.hub.voice.model_file.clear(); }, "voice",
       "no speech model was found: put a ggml-*.bin model in " + paths.models_dir() + " (or set hub.voice.model_file)"},
      {"not a model", [&](auto& s) { s.hub.voice.model_file = dir / "ggml-text.bin"; }, "voice",
       dir / "ggml-text.bin" + " is not a whisper.cpp (ggml) model: download the model again"},
      {"a cut model", [&](auto& s) { s.hub.voice.model_file = dir / "ggml-short.bin"; }, "voice",
       dir / "ggml-short.bin" + " is not a whisper.cpp (ggml) model: download the model again"},
  };
  // The whole row is compared, so a wrong verdict or name fails the case as surely as a wrong
  // detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = settings();
    c.change(s);
    EXPECT_EQ(row_of(road_rows(s, paths, std::nullopt, std::nullopt), c.name),
              (DoctorRow{Verdict::fail, c.name, c.detail}));
  }

  // A model only root could read, looked at by the owner's user: a child as another uid.
  write_file(dir / "ggml-locked.bin", std::string("lmgg") + std::string(60, '\0'), 0600);
  // Lets the child running under another uid pass through the temporary folder to reach the files
  // in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ::mkdir((dir / "out").c_str(), 0755);
  // The child may write only into this folder, which it is given; chown needs root, and the
  // assertion says so when it fails.
  ASSERT_EQ(::chown((dir / "out").c_str(), 65534, 65534), 0) << "run as root, as CI does";
  // The child looks at the model as a different user; its verdict comes back through its exit
  // status and its detail through a file, since its gtest failures would not reach the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group; exit status 2 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto s = settings();
    s.hub.voice.model_file = dir / "ggml-locked.bin";
    // The model was written 0600 by the root test process, so this read is refused with EACCES.
    const DoctorRow row = row_of(road_rows(s, paths, std::nullopt, std::nullopt), "voice");
    qm::testing::write_file(dir / "out/seen", row.detail);
    ::_exit(row.verdict == Verdict::fail ? 0 : 1);
  }
  // Exit 0 means the child saw a failing voice row; 1 means it passed, and 2 that the drop of
  // rights failed.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an unreadable model reads as one";
  EXPECT_EQ(qm::testing::read_file(dir / "out/seen"),
            dir / "ggml-locked.bin" + " cannot be read: " + qm::base::os_error_text(EACCES) +
                " (the hub reads it as you)");

  // Voice without the helper a hub could run: a planted one is refused with the reason.
  ::mkdir((dir / "planted").c_str(), 0755);
  // A helper inside a folder owned by a non-root uid, which the voice check refuses to run; only
  // the start of the detail is checked, as the reason after it varies.
  write_file(dir / "planted/qm-stt", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown((dir / "planted").c_str(), 1000, 1000), 0) << "run as root, as CI does";
  env.set("QM_STT_BIN", dir / "planted/qm-stt");
  const DoctorRow planted = row_of(road_rows(settings(), paths, std::nullopt, std::nullopt), "voice");
  EXPECT_EQ(planted.verdict, Verdict::fail);
  EXPECT_TRUE(planted.detail.starts_with("refused " + dir / "planted/qm-stt" + ": ")) << planted.detail;

  // The tailnet: tailscale as the hub would run it, from a folder only root can change.
  auto tailnet = settings();
  // Turning tailnet serve on adds a tailnet row; the last road_rows argument names the folder
  // where tailscale is looked for.
  tailnet.hub.tailnet.serve = true;
  write_file(dir / "planted/tailscale", "#!/bin/sh\n", 0755);
  // A tailscale in the planted folder is refused because the folder belongs to uid 1000, and the
  // detail gives that owner.
  EXPECT_EQ(row_of(road_rows(tailnet, paths, std::nullopt, dir / "planted"), "tailnet"),
            (DoctorRow{Verdict::fail, "tailnet",
                       "refused " + dir / "planted/tailscale" + ": " + dir / "planted" +
                           " belongs to uid 1000, not root (a program run outside the workers' sandbox must be one "
                           "only root can change)"}));
  // A folder with no tailscale in it reads as tailscale not installed.
  EXPECT_EQ(row_of(road_rows(tailnet, paths, std::nullopt, dir / "nowhere"), "tailnet"),
            (DoctorRow{Verdict::fail, "tailnet",
                       "tailscale is not installed: install Tailscale, or set hub.tailnet.serve = false"}));
}

}  // namespace
}  // namespace qm::hub
