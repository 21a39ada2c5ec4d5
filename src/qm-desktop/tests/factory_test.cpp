// The backend factory's choices: the fake desktop touches nothing outside the process, and the
// real branches go the way the session and the choice say, ending where a backend is missing.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qm-desktop/backend/factory.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

config::Paths paths_in(const qm::testing::TempDir& home) {
  config::PathsEnv env = config::PathsEnv::process();
  env.getenv = env_of({{"HOME", home.path()}, {"XDG_RUNTIME_DIR", home / "run"}});
  return config::Paths::resolve(env);
}

TEST(OpenDesktop, FakeReadsNoEnvironmentAndWorks) {
  qm::testing::TempDir home;
  auto paths = paths_in(home);
  EnvLookup forbidden = [](const char* name) -> std::optional<std::string> {
    ADD_FAILURE() << "the fake desktop read " << name;
    return std::nullopt;
  };
  auto desktop = open_desktop(BackendChoice::fake, paths, forbidden);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(desktop->description, "fake desktop (data only)");
  EXPECT_TRUE(desktop->is_fake);
  ASSERT_TRUE(desktop->capture && desktop->input && desktop->windows && desktop->a11y && desktop->ocr &&
              desktop->speech && desktop->a11y_setting);
  auto shot = desktop->capture->capture();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 800u);
  EXPECT_EQ(desktop->a11y->name(), "fake");
}

TEST(OpenDesktop, RealSessionsByChoiceAndSessionType) {
  qm::testing::TempDir home;
  auto paths = paths_in(home);
  // The portal opens without asking the portal anything: its session starts on first use.
  const std::string portal = "";
  // A display no test server takes (they pick the lowest free number).
  const std::string nowhere = ":65000";
  const std::string x11_refused = "cannot connect to the X server ($DISPLAY): the connection failed (socket, pipe or stream error)";
  const std::string x11_unset = "cannot connect to the X server ($DISPLAY): DISPLAY is not set";
  struct Case {
    BackendChoice choice;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {BackendChoice::automatic, {}, std::string(kNoGraphicalSession)},
      {BackendChoice::automatic, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, std::string(kNoGraphicalSession)},
      // The session type alone picks the portal, even without WAYLAND_DISPLAY.
      {BackendChoice::automatic, {{"XDG_SESSION_TYPE", "wayland"}}, portal},
      {BackendChoice::automatic, {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", nowhere}}, portal},
      {BackendChoice::automatic, {{"DISPLAY", nowhere}}, x11_refused},
      // Given explicitly, the choice stands whatever the session is, and the connection's own
      // text ends it.
      {BackendChoice::x11, {}, x11_unset},
      {BackendChoice::x11, {{"XDG_SESSION_TYPE", "wayland"}}, x11_unset},
      {BackendChoice::x11, {{"DISPLAY", nowhere}}, x11_refused},
      // A failing X11 side does not end the portal choice.
      {BackendChoice::portal, {{"DISPLAY", nowhere}}, portal},
      {BackendChoice::portal, {}, portal},
  };
  for (const Case& c : cases) {
    auto desktop = open_desktop(c.choice, paths, env_of(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(desktop) << desktop.error();
      EXPECT_TRUE(desktop->description.starts_with("portals (Screenshot, RemoteDesktop); accessibility: ")) << desktop->description;
      EXPECT_EQ(desktop->capture->name(), "portal (Screenshot)");
      EXPECT_EQ(desktop->input->name(), "portal (RemoteDesktop)");
      EXPECT_FALSE(desktop->input->input_size());
      continue;
    }
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), c.error) << static_cast<int>(c.choice) << " with " << c.env.size() << " variables";
  }
}

}  // namespace
}  // namespace qm::desktop
