/*
 * Tests Paths::resolve against a table of fake environments and a fake user-database lookup. It
 * then checks the names joined under each base, resolve on the real process environment inside a
 * child process, and the directory checks of ensure_private_dir and secure_fallbacks. fake_env
 * turns one EnvCase into a PathsEnv whose getenv reads the case's map and whose home_of counts its
 * calls, so a row can assert when the database was consulted. The paths helper builds an expected
 * Paths whose two /tmp fallback fields default to empty, meaning resolve took no fallback.
 */
#include "qm-config/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qm::config {
namespace {

using qm::testing::TempDir;

// The uid handed to resolve; home_of expects to be asked about this uid only, and the /tmp
// fallback names below carry the same number.
constexpr uid_t kUid = 1000;

// One row of the resolve table: the environment by variable name, what the user database answers
// for the home directory (nullopt making the lookup fail), and the whole Paths expected.
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::optional<std::string> db_home;  // what the user database says
  Paths want;                          // tmp_home / tmp_runtime are checked too
};

// The lambdas capture copies of the case's map and database answer, but db_calls is a raw pointer,
// so the caller's counter must stay alive for as long as resolve may call home_of.
PathsEnv fake_env(const EnvCase& c, int* db_calls) {
  PathsEnv env;
  // A name missing from the map reads as unset (nullopt), while a key present with an empty value
  // reads as an empty string, so rows can tell unset from empty.
  env.getenv = [vars = c.vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.uid = kUid;
  // Each lookup bumps the caller's counter; the Table test uses it to prove that a non-empty HOME
  // never reaches the database.
  env.home_of = [db = c.db_home, db_calls](uid_t uid) -> std::optional<std::string> {
    ++*db_calls;
    EXPECT_EQ(uid, kUid);
    return db;
  };
  return env;
}

// Leaving tmp_home and tmp_runtime empty states that resolve took no /tmp fallback for the
// home-based bases or for the runtime base.
Paths paths(std::string config, std::string data, std::string state, std::string runtime,
            std::string tmp_home = "", std::string tmp_runtime = "") {
  Paths p;
  p.config = std::move(config);
  p.data = std::move(data);
  p.state = std::move(state);
  p.runtime = std::move(runtime);
  p.tmp_home = std::move(tmp_home);
  p.tmp_runtime = std::move(tmp_runtime);
  return p;
}

// kTmpHome stands in for an unusable home and is also reported in tmp_home; kTmpRun stands in for
// a missing or unusable runtime variable and is reported in tmp_runtime.
const std::string kTmpHome = "/tmp/quellmark-1000-home";
const std::string kTmpRun = "/tmp/quellmark-1000";

// The rows pin these rules down: an absolute HOME is used as is; an unset or empty HOME asks the
// database, whose answer must also be absolute or kTmpHome is used; a relative HOME goes to
// kTmpHome without asking. A non-empty QM_RUNTIME_DIR wins over XDG_RUNTIME_DIR, but an empty or
// relative one falls to kTmpRun, not to XDG. Absolute XDG bases are kept byte for byte, slashes
// and dot segments included, and relative or empty ones are ignored.
TEST(PathsResolve, Table) {
  // Bytes that are not valid UTF-8, showing that paths are carried as raw bytes and joined
  // unchanged.
  const std::string non_utf8 = "/home/\xff\xfe";
  const std::vector<EnvCase> cases = {
      {"home and xdg runtime",
       {{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/db",
       paths("/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", "/run/user/1000")},
      {"home unset uses the user database",
       {{"XDG_RUNTIME_DIR", "/r"}},
       "/home/db",
       paths("/home/db/.config", "/home/db/.local/share", "/home/db/.local/state", "/r")},
      {"home empty uses the user database",
       {{"HOME", ""}, {"XDG_RUNTIME_DIR", "/r"}},
       "/home/db",
       paths("/home/db/.config", "/home/db/.local/share", "/home/db/.local/state", "/r")},
      {"home unset and lookup fails",
       {{"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       paths(kTmpHome + "/.config", kTmpHome + "/.local/share", kTmpHome + "/.local/state", "/r", kTmpHome)},
      {"home unset and the database home is relative",
       {{"XDG_RUNTIME_DIR", "/r"}},
       "rel",
       paths(kTmpHome + "/.config", kTmpHome + "/.local/share", kTmpHome + "/.local/state", "/r", kTmpHome)},
      {"relative home skips the database",
       {{"HOME", "relative/dir"}, {"XDG_RUNTIME_DIR", "/r"}},
       "/home/db",
       paths(kTmpHome + "/.config", kTmpHome + "/.local/share", kTmpHome + "/.local/state", "/r", kTmpHome)},
      {"home is the root",
       {{"HOME", "/"}, {"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       paths("/.config", "/.local/share", "/.local/state", "/r")},
      {"home with a trailing slash",
       {{"HOME", "/home/u/"}, {"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       paths("/home/u/.config", "/home/u/.local/share", "/home/u/.local/state", "/r")},
      {"QM_RUNTIME_DIR wins",
       {{"HOME", "/h"}, {"QM_RUNTIME_DIR", "/x"}, {"XDG_RUNTIME_DIR", "/y"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", "/x")},
      {"empty QM_RUNTIME_DIR falls back",
       {{"HOME", "/h"}, {"QM_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", "/y"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", kTmpRun, "", kTmpRun)},
      {"relative QM_RUNTIME_DIR falls back",
       {{"HOME", "/h"}, {"QM_RUNTIME_DIR", "run"}, {"XDG_RUNTIME_DIR", "/y"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", kTmpRun, "", kTmpRun)},
      {"relative XDG_RUNTIME_DIR falls back",
       {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "run"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", kTmpRun, "", kTmpRun)},
      {"no runtime variable",
       {{"HOME", "/h"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", kTmpRun, "", kTmpRun)},
      {"xdg bases replace the defaults, kept as given",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "/c//x/../"},
        {"XDG_DATA_HOME", "/d/"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_RUNTIME_DIR", "/r/"}},
       std::nullopt,
       paths("/c//x/../", "/d/", "/s", "/r/")},
      {"relative or empty xdg bases are ignored",
       {{"HOME", "/h"},
        {"XDG_CONFIG_HOME", "rel"},
        {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", "./s"},
        {"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       paths("/h/.config", "/h/.local/share", "/h/.local/state", "/r")},
      {"tmp home no longer in use once every base is set",
       {{"HOME", "rel"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_RUNTIME_DIR", "/r"}},
       std::nullopt,
       paths("/c", "/d", "/s", "/r")},
      {"non-UTF-8 bytes are kept",
       {{"HOME", non_utf8}, {"XDG_RUNTIME_DIR", "/run/\x80"}},
       std::nullopt,
       paths(non_utf8 + "/.config", non_utf8 + "/.local/share", non_utf8 + "/.local/state", "/run/\x80")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int db_calls = 0;
    Paths got = Paths::resolve(fake_env(c, &db_calls));
    EXPECT_EQ(got.config, c.want.config);
    EXPECT_EQ(got.data, c.want.data);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.runtime, c.want.runtime);
    EXPECT_EQ(got.tmp_home, c.want.tmp_home);
    EXPECT_EQ(got.tmp_runtime, c.want.tmp_runtime);
    // Only a non-empty HOME must keep resolve away from the database; rows with HOME unset or
    // empty are allowed to consult it, so they assert nothing about db_calls.
    auto home = c.vars.find("HOME");
    if (home != c.vars.end() && !home->second.empty()) {
      EXPECT_EQ(db_calls, 0);
    }
  }
}

// join_path puts exactly one slash between the parts: the base /d/ with its trailing slash still
// gives /d/quellmark, and / with x gives /x, not //x.
TEST(PathsResolve, Joins) {
  Paths p = paths("/c", "/d/", "/s", "/run/user/1000");
  EXPECT_EQ(p.settings_file(), "/c/quellmark/settings.toml");
  EXPECT_EQ(p.product_data_dir(), "/d/quellmark");
  EXPECT_EQ(p.models_dir(), "/d/quellmark/models");
  EXPECT_EQ(p.private_dir(), "/d/quellmark/private");
  EXPECT_EQ(p.hub_data_dir(), "/d/quellmark/hub");
  EXPECT_EQ(p.sessions_dir(), "/d/quellmark/sessions");
  EXPECT_EQ(p.hub_log_file(), "/s/quellmark/qm-hub.log");
  EXPECT_EQ(p.app_socket(), "/run/user/1000/quellmark.sock");
  EXPECT_EQ(p.hub_lock_file(), "/run/user/1000/quellmark-hub.lock");
  EXPECT_EQ(p.hub_socket(), "/run/user/1000/quellmark-hub.sock");
  EXPECT_EQ(p.estop_file(), "/run/user/1000/quellmark-estop");
  EXPECT_EQ(join_path("/", "x"), "/x");
}

// Works on the real environment inside run_in_child, so setenv and unsetenv cannot leak into other
// tests; the child's exit code names the failed check (1 the first resolve, 2 no absolute home
// from the database, 3 the runtime fallback).
TEST(PathsResolve, RealEnvironmentInAChild) {
  int rc = qm::testing::run_in_child([] {
    setenv("HOME", "/home/someone", 1);
    setenv("QM_RUNTIME_DIR", "/run/qm", 1);
    setenv("XDG_RUNTIME_DIR", "/run/xdg", 1);
    setenv("XDG_DATA_HOME", "/data/", 1);
    unsetenv("XDG_CONFIG_HOME");
    // A relative XDG_STATE_HOME is ignored, so state falls back to HOME/.local/state while the
    // absolute XDG_DATA_HOME is kept with its trailing slash.
    setenv("XDG_STATE_HOME", "state", 1);
    Paths p = Paths::resolve();
    bool ok = p.config == "/home/someone/.config" && p.data == "/data/" &&
              p.state == "/home/someone/.local/state" && p.runtime == "/run/qm" &&
              p.hub_data_dir() == "/data/quellmark/hub";
    if (!ok) return 1;
    // No HOME: the user database gives this user's home, which is absolute.
    unsetenv("HOME");
    unsetenv("QM_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    Paths q = Paths::resolve();
    if (q.config.empty() || q.config[0] != '/') return 2;
    // With both runtime variables unset, the runtime base is the /tmp fallback named after the
    // real uid.
    if (q.runtime != "/tmp/quellmark-" + std::to_string(getuid())) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ensure_private_dir creates missing parents too, each at 0700, and succeeds again on its own
// existing directory; it refuses a directory with group or other bits, a symbolic link and a plain
// file, naming the path each time.
TEST(PrivateDir, CreatesAndChecks) {
  TempDir t;
  std::string fresh = t / "a/b/root";
  ASSERT_TRUE(ensure_private_dir(fresh).has_value());
  EXPECT_EQ(qm::testing::file_mode(fresh), 0700);
  EXPECT_EQ(qm::testing::file_mode(t / "a"), 0700);
  // Again, on the existing directory.
  EXPECT_TRUE(ensure_private_dir(fresh).has_value());

  std::string open_dir = t / "open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // chmod after mkdir so the process umask cannot strip the bits the refusal is meant to catch.
  chmod(open_dir.c_str(), 0755);
  auto r = ensure_private_dir(open_dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refusing directory " + open_dir + ": mode 0755 lets other users in");

  std::string link = t / "link";
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  r = ensure_private_dir(link);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refusing directory " + link + ": it is a symbolic link");

  std::string file = t / "file";
  qm::testing::write_file(file, "x", 0600);
  r = ensure_private_dir(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(file), std::string::npos);
}

// Only root can give the directory to another uid, and the error names both that owner and the uid
// of the caller, 0 here.
TEST(PrivateDir, ForeignOwnerIsRefused) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to give a directory away";
  TempDir t;
  std::string theirs = t / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  auto r = ensure_private_dir(theirs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refusing directory " + theirs + ": it belongs to uid 65534, not to uid 0");
}

// With tmp_home and tmp_runtime set, secure_fallbacks creates both at 0700 and returns two
// warnings, configuration first and then data; state gets none. Once the runtime directory is
// opened to everyone, both secure_fallbacks and ensure_runtime_dir refuse it. Without fallbacks
// there is nothing to warn about or create, yet ensure_runtime_dir still makes the runtime base at
// 0700.
TEST(PrivateDir, SecureFallbacksWarnsAndChecks) {
  TempDir t;
  Paths p = paths(t / "home/.config", t / "home/.local/share", t / "home/.local/state", t / "run",
                  t / "home", t / "run");
  auto w = p.secure_fallbacks();
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ((*w)[0], "no usable home directory: keeping configuration in " + p.config +
                         ", which is lost at reboot");
  EXPECT_EQ((*w)[1], "no usable home directory: keeping data in " + p.data + ", which is lost at reboot");
  EXPECT_EQ(qm::testing::file_mode(t / "home"), 0700);
  EXPECT_EQ(qm::testing::file_mode(t / "run"), 0700);

  // Someone got there first with an open directory.
  chmod((t / "run").c_str(), 0777);
  EXPECT_FALSE(p.secure_fallbacks().has_value());
  EXPECT_FALSE(p.ensure_runtime_dir().has_value());

  // Nothing under /tmp: nothing to warn about or create.
  Paths plain = paths(t / "c", t / "d", t / "s", t / "r2");
  auto none = plain.secure_fallbacks();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // file_mode reports -1 for a path that does not exist, so this shows secure_fallbacks created
  // nothing for the plain bases.
  EXPECT_EQ(qm::testing::file_mode(t / "c"), -1);
  ASSERT_TRUE(plain.ensure_runtime_dir().has_value());
  EXPECT_EQ(qm::testing::file_mode(t / "r2"), 0700);
}

}  // namespace
}  // namespace qm::config
