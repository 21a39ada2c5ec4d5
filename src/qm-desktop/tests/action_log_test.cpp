// The action log on a real file system: directory names, records, numbering across runs,
// thumbnails, pruning, and the faults a crash, a second run or a bad file could cause.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qm-base/files.hpp"
#include "qm-desktop/action_log.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::write_file;

// A record with every optional field unset and a fixed timestamp, so written lines can be compared
// byte for byte.
ActionRecord record(std::uint32_t seq) {
  ActionRecord r;
  r.t = 1700000000123;
  r.seq = seq;
  r.tool = "click";
  r.input = proto::Value(proto::Object{{"at", proto::Value::Array{10, 20}}});
  r.verdict = "allowed";
  r.ok = true;
  r.result = "OK";
  return r;
}

// Opens with the third argument false; PrivateModesWhateverTheUmask shows true turns
// keep_typed_text on. Returns null on failure, so callers ASSERT on the pointer.
std::unique_ptr<ActionLog> open_log(const std::string& sessions, std::string_view session) {
  auto log = ActionLog::open(sessions, session, false);
  EXPECT_TRUE(log) << log.error();
  return log ? std::move(*log) : nullptr;
}

// lutimes sets both access and modification times of a symbolic link itself rather than its
// target, which the pruning test needs for its link.
void set_mtime(const std::string& path, time_t when) {
  timeval t[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), t), 0) << path;
}

TEST(ActionLogNames, SessionDirectoryNames) {
  // Only dots, empty input or names made of dots become "session"; slashes, spaces, colons, other
  // punctuation, non-ASCII letters and invalid bytes each give one underscore (Größe\xff! has
  // four); names are cut to 80 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"pid-12345", "pid-12345"},
      {"a b/c", "a_b_c"},
      {"../x", ".._x"},
      {"...", "session"},
      {".", "session"},
      {"", "session"},
      {"hub:42", "hub_42"},
      {"Größe\xff!", "Gr__e__"},
      {std::string(100, 'k'), std::string(80, 'k')},
      {std::string(79, 'k') + "éé", std::string(79, 'k') + "_"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(session_dir_name(id), name) << id;
  // Thumbnail numbers are padded to four digits but longer numbers are never cut.
  EXPECT_EQ(thumb_name(7), "0007.png");
  EXPECT_EQ(thumb_name(12345), "12345.png");
  EXPECT_EQ(thumb_name(0), "0000.png");
}

// Keys come in a fixed order, and unset optional fields (reason, mode, thumb) are left out
// entirely, as the first line shows.
TEST(ActionLogRecords, KeyOrderAndOmissions) {
  qm::testing::TempDir home;
  auto log = open_log(home / "sessions", "s");
  ASSERT_TRUE(log);
  log->append(record(1));
  ActionRecord full = record(2);
  full.verdict = "refused by the person";
  full.reason = "no";
  full.mode = proto::AgentMode::ask;
  full.ok = false;
  full.result = "refused: no";
  full.thumb = "0002.png";
  log->append(full);
  EXPECT_EQ(read_file(log->session_dir() + "/actions.jsonl"),
            R"({"t":1700000000123,"seq":1,"tool":"click","input":{"at":[10,20]},"verdict":"allowed","ok":true,"result":"OK"})"
            "\n"
            R"({"t":1700000000123,"seq":2,"tool":"click","input":{"at":[10,20]},"verdict":"refused by the person","reason":"no","mode":"ask","ok":false,"result":"refused: no","thumb":"0002.png"})"
            "\n");
  // Checks now_ms counts milliseconds: a count of seconds would stay far below this value.
  EXPECT_GT(now_ms(), 1700000000000u);
}

TEST(ActionLogRecords, ReopenedLogNumbersOn) {
  // Runs once with a trailing newline and once with the last line cut off before its line feed.
  for (bool final_newline : {true, false}) {
    qm::testing::TempDir home;
    std::string dir = home / "sessions/pid-7";
    ASSERT_TRUE(base::create_dirs(dir, 0700));
    std::string lines;
    for (int i = 1; i <= 7; ++i) lines += "{\"seq\":" + std::to_string(i) + "}\n";
    if (!final_newline) lines.pop_back();
    write_file(dir + "/actions.jsonl", lines, 0600);

    auto log = open_log(home / "sessions", "pid-7");
    ASSERT_TRUE(log);
    // The count comes from the lines found, not from their seq values
    // (NotUtf8LogStillCountsItsLines has no seq fields and still gives 3), so seven lines give
    // last 7 and next 8.
    EXPECT_EQ(log->last_seq().load(), 7u);
    std::uint32_t seq = log->next_seq();
    EXPECT_EQ(seq, 8u);
    log->append(record(seq));
    // The cut-off line keeps to itself: the new record starts a line of its own.
    std::string after = read_file(dir + "/actions.jsonl");
    // The existing bytes stay exactly as they were; a line feed is added before the new record
    // only when the file did not end with one.
    EXPECT_EQ(after.substr(0, lines.size()), lines);
    EXPECT_EQ(after.substr(lines.size()),
              std::string(final_newline ? "" : "\n") +
                  R"({"t":1700000000123,"seq":8,"tool":"click","input":{"at":[10,20]},"verdict":"allowed","ok":true,"result":"OK"})"
                  "\n")
        << (final_newline ? "with" : "without") << " the final line feed";
    // Closing releases the session lock, so the reopen succeeds and counts the eight lines now
    // there.
    log.reset();
    EXPECT_EQ(open_log(home / "sessions", "pid-7")->last_seq().load(), 8u);
  }
}

TEST(ActionLogRecords, NotUtf8LogStillCountsItsLines) {
  qm::testing::TempDir home;
  std::string dir = home / "sessions/s";
  ASSERT_TRUE(base::create_dirs(dir, 0700));
  // Three line feeds with invalid UTF-8 and a lone lead byte between them; the count still reaches
  // 3 and thumbnails still save under the next number.
  write_file(dir + "/actions.jsonl", "{\"x\":\"\xff\xfe\"}\n\xc3\n{}\n", 0600);
  auto log = open_log(home / "sessions", "s");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_seq().load(), 3u);
  EXPECT_EQ(log->save_thumb_png(4, "png"), "0004.png");
}

TEST(ActionLogRecords, UnreadableLogIsRefused) {
  // Root is needed to chown the entries to nobody and to drop to that uid in a child.
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  qm::testing::TempDir home;
  std::string sessions = home / "sessions";
  std::string dir = sessions + "/s";
  ASSERT_TRUE(base::create_dirs(dir + "/thumbs", 0700));
  // Mode 0200 lets the owner append but not read, so the lines cannot be counted; open fails
  // instead of writing, and the file keeps its two lines.
  write_file(dir + "/actions.jsonl", "{}\n{}\n", 0200);  // writable, not readable
  for (const std::string& p : {sessions, dir, dir + "/thumbs", dir + "/actions.jsonl"})
    ASSERT_EQ(::chown(p.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  int code = qm::testing::run_as_nobody([&] {
    auto log = ActionLog::open(sessions, "s", false);
    // Child exit 0 means open failed with exactly the EACCES text, 1 means it opened, and 2 means
    // some other error.
    return log ? 1 : log.error() == "Permission denied (os error 13)" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(dir + "/actions.jsonl"), "{}\n{}\n");
  // A directory in the log's place cannot be kept either.
  std::string other = sessions + "/t/actions.jsonl";
  // create_dirs makes actions.jsonl itself a directory, which open refuses.
  ASSERT_TRUE(base::create_dirs(other, 0700));
  EXPECT_FALSE(ActionLog::open(sessions, "t", false));
}

TEST(ActionLogRecords, SecondRunOfTheSameSessionGoesWithoutALog) {
  qm::testing::TempDir home;
  auto first = open_log(home / "sessions", "same");
  ASSERT_TRUE(first);
  first->append(record(first->next_seq()));
  // The first log holds a lock on the session, so a second open in the same process fails with
  // this message.
  auto second = ActionLog::open(home / "sessions", "same", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another qm-desktop is keeping the log of this session");
  // In another process too (the lock belongs to the open file, not to this process).
  int code = qm::testing::run_in_child([&] { return ActionLog::open(home / "sessions", "same", false) ? 1 : 0; });
  EXPECT_EQ(code, 0);
  // Releasing the first log frees the lock; the third open counts the one appended line and goes
  // on at 2.
  first.reset();
  auto third = open_log(home / "sessions", "same");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->next_seq(), 2u);
}

TEST(ActionLogFiles, PrivateModesWhateverTheUmask) {
  // Tries no mask and 0277, which would strip every bit but owner read from new entries, so the
  // expected modes only come out if the code sets them explicitly.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    qm::testing::TempDir home;
    mode_t old = ::umask(mask);
    auto log = ActionLog::open(home / "sessions", "s", true);
    std::optional<std::string> thumb;
    if (log) thumb = (*log)->save_thumb_png(7, "\x89PNG");
    ::umask(old);
    ASSERT_TRUE(log) << log.error();
    EXPECT_TRUE((*log)->keep_typed_text());
    EXPECT_EQ(qm::testing::file_mode(home / "sessions/s"), 0700) << "umask " << mask;
    EXPECT_EQ(qm::testing::file_mode(home / "sessions/s/thumbs"), 0700);
    EXPECT_EQ(qm::testing::file_mode(home / "sessions/s/actions.jsonl"), 0600);
    ASSERT_EQ(thumb, "0007.png");
    EXPECT_EQ(qm::testing::file_mode(home / "sessions/s/thumbs/0007.png"), 0600);
    EXPECT_EQ(read_file(home / "sessions/s/thumbs/0007.png"), "\x89PNG");
  }
}

// What another user (uid 65534) or a link could prepare in the log's place: every case is refused
// with an error naming the entry, and nothing is written into or through it.
TEST(ActionLogFiles, EntriesOthersPreparedAreRefused) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test drops to uid 65534 and needs root";
  using qm::testing::kNobody;
  // lchown changes a link itself, never its target.
  auto give_away = [](const std::string& p) { return ::lchown(p.c_str(), kNobody, kNobody) == 0; };
  struct Case {
    const char* name;
    // Prepares the attack given the victim's home and a directory open to everyone; gives the
    // sessions directory the victim opens and the error it expects.
    std::function<std::pair<std::string, std::string>(const std::string& home, const std::string& open)> prepare;
  };
  const Case cases[] = {
      {"sessions of another user holding a mode-666 log",
       [](auto&, auto& open) {
         int code = qm::testing::run_as_nobody([&] {
           ::umask(0);
           // umask 0 so the entries really get modes 0777 and 0666.
           if (::mkdir((open + "/sessions").c_str(), 0777) != 0 || ::mkdir((open + "/sessions/s").c_str(), 0777) != 0)
             return 1;
           mkdir((open + "/sessions/s/thumbs").c_str(), 0777);
           write_file(open + "/sessions/s/actions.jsonl", "", 0666);
           return 0;
         });
         EXPECT_EQ(code, 0);
         return std::pair{open + "/sessions", "refusing to write into " + open + "/sessions: it belongs to uid 65534"};
       }},
      {"session directory of another user",
       [&](auto& home, auto&) {
         std::string dir = home + "/sessions/s";
         EXPECT_TRUE(base::create_dirs(dir, 0700));
         write_file(dir + "/actions.jsonl", "", 0666);
         EXPECT_TRUE(give_away(dir) && give_away(dir + "/actions.jsonl"));
         ::chmod(dir.c_str(), 0777);
         return std::pair{home + "/sessions", "refusing to write into " + dir + ": it belongs to uid 65534"};
       }},
      {"log of another user",
       [&](auto& home, auto&) {
         std::string dir = home + "/sessions/s";
         EXPECT_TRUE(base::create_dirs(dir, 0700));
         write_file(dir + "/actions.jsonl", "", 0666);
         EXPECT_TRUE(give_away(dir + "/actions.jsonl"));
         // Our own directory, but the log belongs to another user: it is refused for its owner
         // even though mode 0666 would let us write.
         return std::pair{home + "/sessions", "refusing " + dir + "/actions.jsonl: it belongs to uid 65534"};
       }},
      {"own log others may read",
       [](auto& home, auto&) {
         std::string dir = home + "/sessions/s";
         EXPECT_TRUE(base::create_dirs(dir, 0700));
         // Our own log that others may read is refused, not tightened, unlike the directories in
         // OwnDirectoriesWithLooseModesAreTightened.
         write_file(dir + "/actions.jsonl", "", 0644);
         return std::pair{home + "/sessions",
                          "refusing " + dir + "/actions.jsonl: other users may read or write it (mode 0644)"};
       }},
      {"session link into another user's directory",
       [](auto& home, auto& open) {
         EXPECT_EQ(qm::testing::run_as_nobody([&] { return ::mkdir((open + "/theirs").c_str(), 0777); }), 0);
         EXPECT_TRUE(base::create_dirs(home + "/sessions", 0700));
         EXPECT_EQ(::symlink((open + "/theirs").c_str(), (home + "/sessions/s").c_str()), 0);
         return std::pair{home + "/sessions", "refusing " + home + "/sessions/s: it is a symbolic link"};
       }},
      {"session link into the victim's own directory",
       [](auto& home, auto&) {
         EXPECT_TRUE(base::create_dirs(home + "/sessions", 0700));
         EXPECT_TRUE(base::create_dirs(home + "/precious", 0700));
         // A link is refused for being a link even when its target is inside our own home, so the
         // victim's own files are protected too.
         EXPECT_EQ(::symlink((home + "/precious").c_str(), (home + "/sessions/s").c_str()), 0);
         return std::pair{home + "/sessions", "refusing " + home + "/sessions/s: it is a symbolic link"};
       }},
      {"thumbnails link into another user's directory",
       [](auto& home, auto& open) {
         EXPECT_EQ(qm::testing::run_as_nobody([&] { return ::mkdir((open + "/theirs").c_str(), 0777); }), 0);
         EXPECT_TRUE(base::create_dirs(home + "/sessions/s", 0700));
         EXPECT_EQ(::symlink((open + "/theirs").c_str(), (home + "/sessions/s/thumbs").c_str()), 0);
         // The thumbnails directory is checked as well, so thumbnails cannot be written through a
         // link.
         return std::pair{home + "/sessions", "refusing " + home + "/sessions/s/thumbs: it is a symbolic link"};
       }},
      {"log a link into the victim's own directory",
       [](auto& home, auto&) {
         EXPECT_TRUE(base::create_dirs(home + "/sessions/s", 0700));
         EXPECT_TRUE(base::create_dirs(home + "/precious", 0700));
         EXPECT_EQ(::symlink((home + "/precious/notes").c_str(), (home + "/sessions/s/actions.jsonl").c_str()), 0);
         return std::pair{home + "/sessions", "refusing " + home + "/sessions/s/actions.jsonl: it is a symbolic link"};
       }},
      {"sessions a link into another user's directory",
       [](auto& home, auto& open) {
         EXPECT_EQ(qm::testing::run_as_nobody([&] { return ::mkdir((open + "/theirs").c_str(), 0700); }), 0);
         EXPECT_EQ(::symlink((open + "/theirs").c_str(), (home + "/sessions").c_str()), 0);
         // The sessions directory itself may not be a link either.
         return std::pair{home + "/sessions", "refusing " + home + "/sessions: it is a symbolic link"};
       }},
  };
  for (const Case& c : cases) {
    qm::testing::TempDir tmp;
    std::string home = tmp / "home", open = tmp / "open";
    // tmp is 0755 so nobody can reach open, while home at 0700 keeps nobody out of the victim's
    // tree.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // chmod after mkdir because the umask may have cleared bits of the 0777 asked for.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    auto [sessions, why] = c.prepare(home, open);
    auto log = ActionLog::open(sessions, "s", true);
    ASSERT_FALSE(log) << c.name;
    EXPECT_EQ(log.error(), why) << c.name;
    // Nothing was made or written anywhere the attack pointed.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (e.is_regular_file() && !e.is_symlink()) {
        EXPECT_EQ(fs::file_size(e.path()), 0u) << c.name << ": " << e.path();
      }
    }
    EXPECT_TRUE(!fs::exists(open + "/theirs") || fs::is_empty(open + "/theirs")) << c.name;
    EXPECT_TRUE(!fs::exists(home + "/precious") || fs::is_empty(home + "/precious")) << c.name;
  }
}

// Directories of ours that another program left open to others are made private and used; one
// that others may write (no sticky bit) is refused, as anything inside may be theirs.
TEST(ActionLogFiles, OwnDirectoriesWithLooseModesAreTightened) {
  qm::testing::TempDir home;
  const std::string sessions = home / "sessions", dir = sessions + "/s";
  ASSERT_TRUE(base::create_dirs(dir + "/thumbs", 0700));
  // 0755 lets others read and enter but not write; these directories are tightened to 0700 and
  // then used.
  for (const std::string& p : {sessions, dir, dir + "/thumbs"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  auto log = ActionLog::open(sessions, "s", false);
  ASSERT_TRUE(log) << log.error();
  for (const std::string& p : {sessions, dir, dir + "/thumbs"}) EXPECT_EQ(qm::testing::file_mode(p), 0700) << p;
  // Frees the session lock before the next open.
  log->reset();

  // Others may now write into sessions, so open is refused and the mode is left as found.
  ASSERT_EQ(::chmod(sessions.c_str(), 0777), 0);
  auto refused = ActionLog::open(sessions, "s", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to write into " + sessions + ": other users may write there (mode 0777)");
  EXPECT_EQ(qm::testing::file_mode(sessions), 0777);
}

TEST(ActionLogFiles, ThumbnailReplacedAndFailureGivesNothing) {
  qm::testing::TempDir home;
  auto log = open_log(home / "sessions", "s");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->save_thumb_png(12345, "first"), "12345.png");
  // The same number overwrites the earlier thumbnail and returns the same name.
  EXPECT_EQ(log->save_thumb_png(12345, "2nd"), "12345.png");
  EXPECT_EQ(read_file(log->session_dir() + "/thumbs/12345.png"), "2nd");
  // A directory in the thumbnail's place makes the write fail, which gives nullopt rather than an
  // error.
  ASSERT_EQ(::mkdir((log->session_dir() + "/thumbs/0009.png").c_str(), 0700), 0);
  EXPECT_EQ(log->save_thumb_png(9, "x"), std::nullopt);
}

TEST(ActionLogFiles, ThumbnailsAtMost320Wide) {
  qm::testing::TempDir home;
  auto log = open_log(home / "sessions", "s");
  ASSERT_TRUE(log);
  struct Case {
    std::uint32_t width, height, seq;
    std::uint32_t thumb_width, thumb_height;
    std::string name;
  };
  // Width is capped at 320 keeping the aspect ratio: 1920×1080 scales by a sixth to 320×180, 640×3
  // halves to 320 by 1.5, which comes out as 2, and narrower images keep their size however tall.
  const Case cases[] = {
      {1920, 1080, 7, 320, 180, "0007.png"},
      {200, 100, 8, 200, 100, "0008.png"},
      {320, 2000, 12345, 320, 2000, "12345.png"},
      {640, 3, 9, 320, 2, "0009.png"},
  };
  for (const Case& c : cases) {
    Image picture = filled_image(c.width, c.height, 0x00336699);
    auto name = log->save_thumb(c.seq, picture);
    ASSERT_EQ(name, c.name);
    auto back = decode_png(read_file(log->session_dir() + "/thumbs/" + c.name));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, c.thumb_width) << c.name;
    EXPECT_EQ(back->height, c.thumb_height) << c.name;
    // Checks the colour survives scaling, encoding and decoding, in the byte order decode_png
    // gives.
    EXPECT_EQ(back->pixels[0], 0x99);
    EXPECT_EQ(back->pixels[2], 0x33);
  }
  // An empty image gives no thumbnail.
  EXPECT_EQ(log->save_thumb(10, Image{}), std::nullopt);
}

TEST(ActionLogPruning, SixtyDirectoriesLeaveFifty) {
  qm::testing::TempDir home;
  std::string sessions = home / "sessions";
  ASSERT_TRUE(base::create_dirs(sessions, 0700));
  // 60 sessions, s00 the oldest; s10 keeps an old directory time but a fresh log.
  for (int i = 0; i < 60; ++i) {
    std::string dir = sessions + fmt::format("/s{:02}", i);
    ASSERT_TRUE(base::create_dirs(dir + "/thumbs", 0700));
    write_file(dir + "/actions.jsonl", "{}\n", 0600);
    // Log and directory times step by 10 seconds, so s00 is the oldest.
    set_mtime(dir + "/actions.jsonl", 1000000 + i * 10);
    set_mtime(dir, 1000000 + i * 10);
  }
  // s10's directory is old but its log is fresh, and it survives while s11 goes, so age comes from
  // the log; the linked target has no log and counts by its directory time.
  set_mtime(sessions + "/s10/actions.jsonl", 2000000);
  // Plain files never count and are never removed.
  for (int i = 0; i < 5; ++i) write_file(sessions + fmt::format("/file{}", i), "x");
  // A link to a directory counts (by its target's age) and goes as a link; its target stays.
  qm::testing::TempDir elsewhere;
  ASSERT_TRUE(base::create_dirs(elsewhere / "target", 0700));
  set_mtime(elsewhere / "target", 500000);
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (sessions + "/zlink").c_str()), 0);
  // A link to nothing is no directory.
  ASSERT_EQ(::symlink((elsewhere / "none").c_str(), (sessions + "/dangling").c_str()), 0);

  // Opening a new session prunes so that 50 directories remain, the new one included.
  auto log = open_log(sessions, "new");
  ASSERT_TRUE(log);
  std::vector<std::string> dirs, files;
  for (const auto& e : fs::directory_iterator(sessions)) {
    std::string name = e.path().filename();
    (e.is_directory() ? dirs : files).push_back(name);
  }
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  // 61 old ones (60 and the link): the link and s00..s11 except s10 go; 49 old ones and the new one stay.
  EXPECT_EQ(dirs.size(), 50u);
  std::vector<std::string> expected{"new", "s10"};
  for (int i = 12; i < 60; ++i) expected.push_back(fmt::format("s{:02}", i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirs, expected);
  // The dangling link is no directory, so it is neither counted nor removed.
  EXPECT_EQ(files, (std::vector<std::string>{"dangling", "file0", "file1", "file2", "file3", "file4"}));
  // Only the link was removed; the directory it pointed to is still there.
  EXPECT_TRUE(fs::is_directory(elsewhere / "target"));
}

TEST(ActionLogPruning, OpenSessionsAreNeverRemoved) {
  qm::testing::TempDir home;
  std::string sessions = home / "sessions";
  // The oldest session is open in this process while 55 newer ones come.
  auto open_one = open_log(sessions, "open");
  ASSERT_TRUE(open_one);
  // Times are set after opening, which makes the open session the oldest one there.
  set_mtime(sessions + "/open/actions.jsonl", 1000);
  set_mtime(sessions + "/open", 1000);
  for (int i = 0; i < 55; ++i) {
    std::string dir = sessions + fmt::format("/s{:02}", i);
    ASSERT_TRUE(base::create_dirs(dir, 0700));
    set_mtime(dir, 2000 + i);
  }
  // Another process opens a session and prunes: the open one stays, the oldest others go.
  int code = qm::testing::run_in_child([&] { return ActionLog::open(sessions, "late", false) ? 0 : 1; });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(sessions + "/open/actions.jsonl"));
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(sessions)) count += e.is_directory();
  EXPECT_EQ(count, 50u);  // "open" counted but passed over, so seven of s00..s06 went
  // s00 to s06 are the seven removed; s07 is the oldest left.
  EXPECT_FALSE(fs::exists(sessions + "/s06"));
  EXPECT_TRUE(fs::exists(sessions + "/s07"));
  // Writing still lands in the file that is there.
  open_one->append(record(open_one->next_seq()));
  EXPECT_EQ(read_file(sessions + "/open/actions.jsonl").substr(0, 11), R"({"t":170000)");
}

}  // namespace
}  // namespace qm::desktop
