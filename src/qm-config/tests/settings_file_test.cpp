// Loading settings.toml from disk: version check, migration with its backup, the load errors, the
// warnings of validation, and the atomic save.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "qm-base/os_error.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-config/settings_io.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

using qm::testing::file_mode;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// lstat rather than stat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts all four bases under one temporary directory and derives the settings directory, file and
// backup names from them, so each test starts with nothing on disk.
struct SettingsDir {
  TempDir tmp;
  Paths paths;
  std::string dir;
  std::string file;
  std::string backup;

  SettingsDir() {
    paths.config = tmp / "config";
    paths.data = tmp / "data";
    paths.state = tmp / "state";
    paths.runtime = tmp / "run";
    dir = paths.config + "/quellmark";
    file = paths.settings_file();
    // A migration copies the old file here before saving; tests use its presence to tell whether a
    // migration reached the disk.
    backup = dir + "/settings.toml.v0.bak";
  }

  // The default 0644 gives the file group and other read bits, so tests can see whether a save
  // keeps the old mode.
  void put(const std::string& text, unsigned mode = 0644) {
    EXPECT_TRUE(create_dirs(dir, 0755).has_value());
    write_file(file, text, mode);
  }
};

// A missing file is not an error: defaults come back and not even the config base is created.
TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  SettingsDir d;
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->settings, Settings{});
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_FALSE(exists(d.paths.config));
}

// An empty file has no version, so it counts as older than version 1: it is backed up as it was
// and replaced by the full serialized defaults, which begin with the version line.
TEST(SettingsLoad, EmptyFileIsMigratedToTheFullDefaultDocument) {
  SettingsDir d;
  d.put("");
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->settings, Settings{});
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_TRUE(exists(d.backup));
  EXPECT_EQ(read_file(d.backup), "");
  EXPECT_EQ(read_file(d.file), serialize_settings(Settings{}).value());
  EXPECT_TRUE(read_file(d.file).starts_with("version = 1\n"));
}

// Migration rewrites shortcuts into one spelling, as the expected values show: modifiers
// capitalised and ordered Ctrl before Super, Primary as Ctrl, enter as Return, esc as Escape,
// spaces trimmed. It also clamps out-of-range values with a warning, drops unknown keys and
// comments, and saves.
TEST(SettingsLoad, MigrationCanonicalisesShortcutsKeepsBackupAndDropsUnknownKeys) {
  SettingsDir d;
  const std::string original =
      "# my settings\n"
      "colour = \"teal\"\n"
      "[shortcuts]\n"
      "dictate = \"ctrl+space\"\n"
      "overlay = \"<Primary><Super>space\"\n"
      "dictate_to_terminal = \"super+ctrl+enter\"\n"
      "dictate_and_send = \"Hyper+Q\"\n"          // no trigger: kept as written
      "agent_stop = \"  ctrl + alt + esc  \"\n"
      "[terminal]\n"
      "font_size = 3\n";
  // Mode 0640 shows that both the backup and the rewritten file copy the old mode rather than
  // taking the 0600 a new file gets.
  d.put(original, 0640);
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();

  Shortcuts expected{"Ctrl+Space", "Ctrl+Super+Space", "Ctrl+Super+Return", "Hyper+Q", "Ctrl+Alt+Escape"};
  EXPECT_EQ(loaded->settings.shortcuts, expected);
  EXPECT_EQ(loaded->warnings, std::vector<std::string>{"terminal.font_size 3 is out of range; using 6"});

  EXPECT_EQ(read_file(d.backup), original);
  EXPECT_EQ(file_mode(d.backup), 0640);
  EXPECT_EQ(file_mode(d.file), 0640);  // the saved file keeps the old file's mode

  // The file now holds the corrected, canonical settings and nothing else.
  std::string written = read_file(d.file);
  EXPECT_EQ(written, serialize_settings(loaded->settings).value());
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(written.find("# my settings"), std::string::npos);
  // The save writes through a temporary file that is renamed into place, so none is left.
  EXPECT_FALSE(exists(d.dir + "/.settings.toml.tmp"));

  // Loading again reads version 1: no migration, no new warnings, nothing written.
  auto again = load_settings_file(d.paths);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->settings, loaded->settings);
  EXPECT_TRUE(again->warnings.empty());
  EXPECT_EQ(read_file(d.backup), original);
}

// SettingsLoad::read_only migrates and validates in memory only: no backup, no temporary file, and
// the directory's modification time does not move, so no entry was even created and removed.
TEST(SettingsLoad, ReadOnlyMigratesInMemoryAndWritesNothing) {
  SettingsDir d;
  const std::string original = "[shortcuts]\ndictate = \"ctrl+space\"\n[terminal]\nfont_size = 3\n";
  d.put(original, 0640);
  struct stat dir_before {};
  ASSERT_EQ(::stat(d.dir.c_str(), &dir_before), 0);

  auto looked = load_settings_file(d.paths, SettingsLoad::read_only);
  ASSERT_TRUE(looked.has_value()) << looked.error().text();
  EXPECT_EQ(looked->settings.shortcuts.dictate, "Ctrl+Space");
  EXPECT_EQ(looked->warnings, std::vector<std::string>{"terminal.font_size 3 is out of range; using 6"});
  EXPECT_EQ(read_file(d.file), original);
  EXPECT_EQ(file_mode(d.file), 0640);
  EXPECT_FALSE(exists(d.backup));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(d.dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.toml"});
  struct stat dir_after {};
  ASSERT_EQ(::stat(d.dir.c_str(), &dir_after), 0);
  EXPECT_EQ(dir_after.st_mtim.tv_sec, dir_before.st_mtim.tv_sec);
  EXPECT_EQ(dir_after.st_mtim.tv_nsec, dir_before.st_mtim.tv_nsec);

  // The owner's load then migrates the same way, on disk.
  auto owned = load_settings_file(d.paths);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->settings, looked->settings);
  EXPECT_EQ(read_file(d.backup), original);
  EXPECT_EQ(read_file(d.file), serialize_settings(owned->settings).value());
}

// Any version below 1, negative included, triggers migration, and an existing backup is never
// overwritten, so the older copy survives.
TEST(SettingsLoad, VersionZeroOrNegativeMigratesAndAnExistingBackupIsKept) {
  for (const std::string version : {"0", "-3"}) {
    SettingsDir d;
    d.put("version = " + version + "\n[shortcuts]\ndictate = \"f5\"\n");
    write_file(d.backup, "older backup");
    auto loaded = load_settings_file(d.paths);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->settings.version, 1u);
    EXPECT_EQ(loaded->settings.shortcuts.dictate, "F5");
    EXPECT_EQ(read_file(d.backup), "older backup");
    EXPECT_TRUE(read_file(d.file).starts_with("version = 1\n"));
  }
}

// A file that already says version 1 is taken as it is: its shortcuts are not rewritten, and its
// unknown key and opacity of 2 cause no write and no backup.
TEST(SettingsLoad, VersionOneIsReadAsItIsAndNeverWritten) {
  SettingsDir d;
  const std::string text = "version = 1\ncolour = 1\n[shortcuts]\ndictate = \"ctrl+space\"\n[overlay]\nopacity = 2\n";
  d.put(text);
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->settings.shortcuts.dictate, "ctrl+space");  // carried as written
  EXPECT_EQ(read_file(d.file), text);
  EXPECT_FALSE(exists(d.backup));
}

// `key = value` put in place of that key's line under `[table]`: the edit the README asks for once
// the file already has the table.
std::string set_in_table(const std::string& text, const std::string& table, const std::string& line) {
  const std::string key = line.substr(0, line.find(' '));
  const std::size_t head = text.find("[" + table + "]\n");
  EXPECT_NE(head, std::string::npos) << table;
  // The key is searched only after the header, and EXPECT_LT requires the match to lie before the
  // next table header, so a key of that name in a later table is never edited.
  const std::size_t at = text.find("\n" + key + " = ", head);
  EXPECT_LT(at, text.find("\n[", head + 1)) << key;
  const std::size_t end = text.find('\n', at + 1);
  // Keeps the newline before the key's line and the one after it, so only that one line is
  // replaced.
  return text.substr(0, at + 1) + line + text.substr(end);
}

// A settings block pasted under a file the hub already wrote (every table is there) defines its
// table twice: the error names the table and what to do. Setting the keys in the table that is
// there instead switches the road on, and a file with a version is never written again.
TEST(SettingsLoad, ABlockForATableTheFileHasIsSetInThatTable) {
  // This first load migrates the file without a version, so the written document holds every
  // table, hub.slack among them.
  SettingsDir d;
  d.put("[hub.telegram]\nenabled = true\ntoken_ref = \"env:QM_TELEGRAM_TOKEN\"\n");
  ASSERT_TRUE(load_settings_file(d.paths).has_value());
  const std::string written = read_file(d.file);
  ASSERT_NE(written.find("[hub.slack]\n"), std::string::npos);

  // A second [hub.slack] header is a TOML redefinition error; the message appends advice, and the
  // file stays as pasted.
  const std::string pasted = written + "\n[hub.slack]\nenabled = true\napp_token_ref = \"env:A\"\n";
  d.put(pasted);
  auto twice = load_settings_file(d.paths);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, SettingsError::Kind::toml);
  EXPECT_EQ(twice.error().text(), d.file +
                                      " is not valid TOML: Error while parsing table header: cannot redefine "
                                      "existing table 'hub.slack': the file "
                                      "already has a [hub.slack] table; set these keys in that table instead of "
                                      "adding a second [hub.slack]");
  EXPECT_EQ(read_file(d.file), pasted);

  // Each call replaces a key the written hub.slack table already has, so this needs the serialized
  // document to list enabled, app_token_ref and channels in that table.
  std::string edited = set_in_table(written, "hub.slack", "enabled = true");
  edited = set_in_table(edited, "hub.slack", "app_token_ref = \"env:A\"");
  edited = set_in_table(edited, "hub.slack", "channels = [\"C1\"]");
  d.put(edited);
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_TRUE(loaded->settings.hub.slack.enabled);
  EXPECT_EQ(loaded->settings.hub.slack.app_token_ref, "env:A");
  EXPECT_EQ(loaded->settings.hub.slack.channels, std::vector<std::string>{"C1"});
  EXPECT_TRUE(loaded->settings.hub.telegram.enabled);
  EXPECT_EQ(read_file(d.file), edited);

  // A file of one's own that starts with its version takes pasted blocks as they are.
  const std::string own = "version = 1\n\n[hub.telegram]\nenabled = true\n\n[hub.slack]\nenabled = true\n";
  d.put(own);
  auto kept = load_settings_file(d.paths);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_TRUE(kept->settings.hub.slack.enabled);
  EXPECT_EQ(read_file(d.file), own);
}

// Every refusal leaves the file as it was, with no backup and no temporary file. A version newer
// than 1 takes precedence over anything else wrong, such as width_percent = -1. The version's type
// is checked against each TOML type. A bad value in a file due for migration stops the load before
// anything is copied.
TEST(SettingsLoad, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string text;
    std::string error;  // after "{path}" for TooNew, after "{path}: " for Invalid
    SettingsError::Kind kind;
  };
  using K = SettingsError::Kind;
  const std::vector<Case> cases = {
      {"version = 2\n", " has version 2, newer than this build understands (1); not touching it", K::too_new},
      {"version = 9000000000\n[overlay]\nwidth_percent = -1\n",
       " has version 9000000000, newer than this build understands (1); not touching it", K::too_new},
      {"version = \"1\"\n", ": `version` must be an integer, got string", K::invalid},
      {"version = 1.0\n", ": `version` must be an integer, got float", K::invalid},
      {"version = true\n", ": `version` must be an integer, got boolean", K::invalid},
      {"version = 1979-05-27\n", ": `version` must be an integer, got datetime", K::invalid},
      {"version = [1]\n", ": `version` must be an integer, got array", K::invalid},
      {"[version]\n", ": `version` must be an integer, got table", K::invalid},
      // Due for migration, but a bad value: nothing is copied or saved.
      {"[dictation]\nhttp_port = 70000\n", ": invalid value: integer `70000`, expected u16", K::invalid},
      {"version = 1\n[hub]\n[overlay]\nwidth_percent = 50.5\n",
       ": invalid type: floating point `50.5`, expected u32", K::invalid},
  };
  for (const auto& c : cases) {
    SettingsDir d;
    d.put(c.text);
    auto loaded = load_settings_file(d.paths);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.text;
    EXPECT_EQ(loaded.error().text(), d.file + c.error);
    EXPECT_EQ(read_file(d.file), c.text);
    EXPECT_FALSE(exists(d.backup)) << c.text;
    EXPECT_FALSE(exists(d.dir + "/.settings.toml.tmp"));
  }
}

// Three read failures: unparsable TOML gives the toml kind with a non-empty parser message, bytes
// that are not UTF-8 in the file fail while reading, and a directory at the file's name gives the
// errno_text of EISDIR.
TEST(SettingsLoad, ReadAndParseErrors) {
  SettingsDir d;
  d.put("not toml at all = = =\n");
  auto bad = load_settings_file(d.paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SettingsError::Kind::toml);
  EXPECT_TRUE(bad.error().text().starts_with(d.file + " is not valid TOML: ")) << bad.error().text();
  EXPECT_FALSE(bad.error().message.empty());

  d.put("version = 1\nname = \"\xff\xfe\"\n");
  bad = load_settings_file(d.paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "cannot read " + d.file + ": stream did not contain valid UTF-8");

  ASSERT_EQ(::unlink(d.file.c_str()), 0);
  ASSERT_EQ(::mkdir(d.file.c_str(), 0755), 0);
  bad = load_settings_file(d.paths);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "cannot read " + d.file + ": " + qm::base::errno_text(EISDIR));

  // A path that is not UTF-8 is shown with replacement characters.
  TempDir tmp;
  // A directory again, reached here through load_settings with a path that is not UTF-8;
  // error().path carries the display form of that path, not its raw bytes.
  std::string odd = tmp / "caf\xe9.toml";
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  bad = load_settings(odd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, tmp.path() + "/caf\xEF\xBF\xBD.toml");
}

// The parents are opened to 0755 so the other user can reach the file; its mode 0600 then makes
// the read itself fail with EACCES.
TEST(SettingsLoad, UnreadableFileIsAReadError) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another user";
  SettingsDir d;
  d.put("version = 1\n", 0600);
  ASSERT_EQ(::chmod(d.tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.paths.config.c_str(), 0755), 0);
  std::string file = d.file;
  int rc = qm::testing::run_as_nobody([&] {
    auto r = load_settings(file);
    if (r.has_value()) return 1;
    return r.error().text() == "cannot read " + file + ": " + qm::base::errno_text(EACCES) ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// The backup already exists, so the migration goes straight to saving; with the directory owned by
// the other user at 0555 the save cannot create its temporary file. The load then fails with the
// read kind and EACCES, and both files keep their bytes.
TEST(SettingsLoad, AFailedSaveAfterMigrationFailsTheLoadAndKeepsTheFile) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another user";
  SettingsDir d;
  d.put("[overlay]\nwidth_percent = 10\n");
  // The backup is already there; the directory then belongs to a user who may not write into it,
  // so the migrated file cannot be saved.
  qm::testing::write_file(d.backup, "[overlay]\nwidth_percent = 10\n", 0644);
  ASSERT_EQ(::chmod(d.tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.paths.config.c_str(), 0755), 0);
  // The directory, file and backup all belong to the user the child becomes, since a directory or
  // file owned by another uid is refused before any save is tried.
  for (const std::string& p : {d.dir, d.file, d.backup})
    ASSERT_EQ(::chown(p.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  ASSERT_EQ(::chmod(d.dir.c_str(), 0555), 0);
  std::string file = d.file;
  int rc = qm::testing::run_as_nobody([&] {
    auto loaded = load_settings(file);
    if (loaded.has_value()) return 1;
    if (loaded.error().kind != SettingsError::Kind::read) return 2;
    return loaded.error().text() == "cannot read " + file + ": " + qm::base::errno_text(EACCES) ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(d.file), "[overlay]\nwidth_percent = 10\n");
  EXPECT_EQ(read_file(d.backup), "[overlay]\nwidth_percent = 10\n");
}

// A version 1 file is still validated in memory, with warnings in check order rather than text
// order: release_after_secs is reported before height_percent. NaN takes the value 13 while 3 is
// raised to 6, too-large values drop to their bound, http_port 80 becomes 7423, and threads = 0
// passes without a warning.
TEST(SettingsLoad, OutOfRangeValuesInAVersionOneFileWarnInTableOrder) {
  SettingsDir d;
  const std::string text =
      "version = 1\n"
      "[terminal]\nfont_size = nan\nline_height = 3\nscrollback = 200001\n"
      "[overlay]\nwidth_percent = 10\nheight_percent = 101\nrelease_after_secs = 3601\n"
      "[dictation]\nmax_minutes = 0\nhttp_port = 80\n"
      "[stt]\nthreads = 0\n"
      "[orb]\nmargin = -5\n";
  d.put(text);
  auto loaded = load_settings_file(d.paths);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->warnings, (std::vector<std::string>{
                                  "terminal.font_size NaN is out of range; using 13",
                                  "terminal.line_height 3 is out of range; using 2.5",
                                  "terminal.scrollback 200001 is out of range; using 200000",
                                  "overlay.width_percent 10 is out of range; using 30",
                                  "overlay.release_after_secs 3601 is out of range; using 3600",
                                  "overlay.height_percent 101 is out of range; using 100",
                                  "dictation.max_minutes 0 is out of range; using 1",
                                  "dictation.http_port 80 is out of range; using 7423",
                                  "orb.margin -5 is out of range; using 0",
                              }));
  const Settings& s = loaded->settings;
  EXPECT_EQ(s.terminal.font_size, 13.0f);
  EXPECT_EQ(s.terminal.line_height, 2.5f);
  EXPECT_EQ(s.overlay.width_percent, 30u);
  EXPECT_EQ(s.dictation.http_port, 7423);
  EXPECT_EQ(s.stt.threads, 0u);
  EXPECT_EQ(s.orb.margin, 0);
  EXPECT_EQ(read_file(d.file), text);  // corrected in memory only
}

// A new file is created 0600 together with its missing parents; an existing file keeps its mode; a
// leftover temporary file of any mode and length does not stop the save; a path with no parent is
// refused; and a value the writer rejects stops the save before the file is created.
TEST(SettingsSave, AtomicWriteWithModeAndDirectories) {
  TempDir tmp;
  Settings s;
  s.general.log_level = "warn";

  // Missing parents are created; a new file is private.
  std::string file = tmp / "a/b/settings.toml";
  ASSERT_TRUE(save_settings(s, file).has_value());
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(read_file(file), serialize_settings(s).value());
  EXPECT_FALSE(exists(tmp / "a/b/.settings.toml.tmp"));

  // An existing file keeps its mode; a leftover temporary file is reused.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  write_file(tmp / "a/b/.settings.toml.tmp", "leftover junk that is longer than nothing", 0666);
  s.general.log_level = "error";
  ASSERT_TRUE(save_settings(s, file).has_value());
  EXPECT_EQ(file_mode(file), 0644);
  EXPECT_EQ(read_file(file), serialize_settings(s).value());

  for (const std::string bad : {"", "/", "///"}) {
    auto r = save_settings(s, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text, "no parent directory");
  }

  // A value the writer refuses: nothing is written.
  s.terminal.scrollback = ~std::uint64_t{0};
  auto r = save_settings(s, tmp / "c/settings.toml");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "out-of-range value for u64 type");
  EXPECT_FALSE(exists(tmp / "c/settings.toml"));
}

}  // namespace
}  // namespace qm::config

namespace qm::config {
namespace {

// The load refuses the FIFO by its file type with a read error instead of waiting on it.
TEST(SettingsHardening, AFifoAtTheSettingsFileIsRefusedWithoutBlocking) {
  SettingsDir d;
  ASSERT_TRUE(create_dirs(d.dir, 0755).has_value());
  ASSERT_EQ(::mkfifo(d.file.c_str(), 0600), 0);
  auto loaded = load_settings_file(d.paths);  // would wait for a writer for ever if opened blocking
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "cannot read " + d.file + ": not a regular file");
}

// A symbolic link planted at the temporary name is not followed: its target keeps its bytes and
// mode, the temporary name is gone after the save, and the saved file still loads.
TEST(SettingsHardening, SaveNeverFollowsALinkPlantedAtTheTemporaryName) {
  SettingsDir d;
  d.put("version = 1\n", 0600);
  std::string victim = d.tmp / "victim";
  qm::testing::write_file(victim, "precious", 0600);
  ASSERT_EQ(::symlink(victim.c_str(), (d.dir + "/.settings.toml.tmp").c_str()), 0);
  ASSERT_TRUE(save_settings(Settings{}, d.file).has_value());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(qm::testing::file_mode(victim), 0600);
  EXPECT_FALSE(std::filesystem::exists(d.dir + "/.settings.toml.tmp"));
  ASSERT_TRUE(load_settings_file(d.paths).has_value());
}

// Three refusals: a settings directory that others may write, for both load and save, a file owned
// by another user inside the user's own directory, and a directory owned by another user. The
// save's error lacks the cannot read prefix because it carries the directory refusal unchanged.
TEST(SettingsHardening, OtherUsersSettingsDirectoryOrFileIsRefused) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  SettingsDir d;
  d.put("version = 1\n", 0644);
  ASSERT_EQ(::chmod(d.tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.paths.config.c_str(), 0755), 0);

  // A directory others may write: loading and saving are refused, naming it.
  ASSERT_EQ(::chmod(d.dir.c_str(), 0777), 0);
  const std::string open_dir = "refusing the settings directory " + d.dir + ": other users may write there (mode 0777)";
  auto loaded = load_settings_file(d.paths);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "cannot read " + d.file + ": " + open_dir);
  auto saved = save_settings(Settings{}, d.file);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, open_dir);

  // A second user plants a file in it: not read.
  ASSERT_EQ(::unlink(d.file.c_str()), 0);
  std::string file = d.file;
  // The other user can create the file only because the directory is still 0777 here; tightening
  // it back to 0755 afterwards leaves the file's owner as the only fault.
  ASSERT_EQ(qm::testing::run_as_nobody([&] {
              qm::testing::write_file(file, "version = 1\n[general]\ntheme = \"dark\"\n", 0644);
              return 0;
            }),
            0);
  ASSERT_EQ(::chmod(d.dir.c_str(), 0755), 0);
  loaded = load_settings_file(d.paths);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "cannot read " + d.file + ": the file belongs to uid 65534");

  // A directory another (non-root) user owns.
  ASSERT_EQ(::unlink(d.file.c_str()), 0);
  // With no file left, the directory's owner alone fails the load, so that check runs even when
  // there is nothing to read.
  ASSERT_EQ(::chown(d.dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  loaded = load_settings_file(d.paths);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "cannot read " + d.file + ": refusing the settings directory " + d.dir + ": it belongs to uid 65534");
}

}  // namespace
}  // namespace qm::config
