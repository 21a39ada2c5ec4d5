// The hub database and the audit log against what another local user, or a stray file, can put
// in their place.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm-hub/store/audit.hpp"
#include "qm-hub/store/store.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::testing::kNobody;
using qm::testing::TempDir;

// Each way of opening a database file, and the error text it gives for a fault at `path`.
struct Opener {
  const char* name;
  const char* file;
  std::function<std::string(const std::string& dir)> open;  // "" when it opened
  std::function<std::string(const std::string& path, const std::string& why)> error;
};

std::string outcome(bool ok, const std::string& error) { return ok ? std::string() : error; }

const std::vector<Opener>& openers() {
  static const std::vector<Opener> all = {
      {"hub.db", "hub.db",
       [](const std::string& dir) {
         auto s = Store::open(dir + "/hub.db");
         return outcome(s.has_value(), s ? "" : s.error());
       },
       [](const std::string& path, const std::string& why) { return path + ": " + why; }},
      {"audit.db", "audit.db",
       [](const std::string& dir) {
         auto l = open_audit_log(dir + "/audit.db");
         return outcome(l.has_value(), l ? "" : l.error());
       },
       [](const std::string& path, const std::string& why) { return "audit: " + path + ": " + why; }},
  };
  return all;
}

void make_dir(const std::string& dir, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DbFile, DataDirectoryOthersMayWriteIsRefused) {
  struct Case {
    mode_t mode;
    const char* shown;
  };
  for (const Case& c : std::vector<Case>{{0777, "0777"}, {0770, "0770"}, {01777, "1777"}, {0720, "0720"}, {0702, "0702"}}) {
    for (const auto& o : openers()) {
      SCOPED_TRACE(std::string(o.name) + " in a directory of mode " + c.shown);
      TempDir t;
      std::string dir = t / "hub";
      make_dir(dir, c.mode);
      std::string refusal = "refusing to write into " + dir + ": other users may write there (mode " + c.shown + ")";
      EXPECT_EQ(o.open(dir), std::string(o.name) == std::string("audit.db") ? "audit: " + refusal : refusal);
      EXPECT_FALSE(exists(dir + "/" + o.file)) << "a file was made in a directory others may write";
    }
  }
  // Others may read and enter, but not write: that is fine.
  for (const auto& o : openers()) {
    TempDir t;
    make_dir(t / "hub", 0755);
    EXPECT_EQ(o.open(t / "hub"), "") << o.name;
  }
}

TEST(DbFile, LinksAndOtherFilesInTheDatabasesPlaceAreRefused) {
  struct Case {
    const char* name;
    // Puts something at `path`; `outside` is a file of ours elsewhere.
    std::function<void(const std::string& path, const std::string& outside)> plant;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"link to a file of ours",
       [](const std::string& path, const std::string& outside) { ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); },
       "refusing a symbolic link"},
      {"link to nothing yet",
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + ".new").c_str(), path.c_str()), 0);
       },
       "refusing a symbolic link"},
      // Opening a FIFO would wait for a writer for ever.
      {"fifo", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (const auto& o : openers()) {
      SCOPED_TRACE(std::string(o.name) + ": " + c.name);
      TempDir t;
      std::string dir = t / "hub";
      make_dir(dir, 0700);
      std::string outside = t / "notes.txt";
      qm::testing::write_file(outside, "mine", 0644);
      std::string path = dir + "/" + o.file;
      c.plant(path, outside);
      EXPECT_EQ(o.open(dir), o.error(path, c.why));
      EXPECT_EQ(qm::testing::read_file(outside), "mine");
      EXPECT_EQ(qm::testing::file_mode(outside), 0644);
      EXPECT_FALSE(exists(outside + ".new"));
    }
    // The check of an existing log must not read through a link either.
    TempDir t;
    make_dir(t / "hub", 0700);
    ASSERT_TRUE(open_audit_log(t / "elsewhere.db").has_value());
    std::string path = t / "hub/audit.db";
    if (std::string(c.name).starts_with("link"))
      ASSERT_EQ(::symlink((t / "elsewhere.db").c_str(), path.c_str()), 0);
    else
      c.plant(path, t / "elsewhere.db");
    std::string why = std::string(c.name) == "directory" ? "not a regular file" : c.why;
    EXPECT_EQ(verify_audit(t / "hub"), qm::base::unexpected("audit: cannot open " + path + ": " + why)) << c.name;
  }
}

TEST(DbFile, ALinkedDataDirectoryIsRefusedButALinkedAncestorIsFine) {
  TempDir t;
  make_dir(t / "real", 0700);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "home").c_str()), 0);
  // A home reached through a link (a moved /home, say) is the user's own choice.
  for (int round = 0; round < 2; ++round) {
    auto s = Store::open(t / "home/data/hub.db");
    ASSERT_TRUE(s.has_value()) << s.error();
    auto l = open_audit_log(t / "home/data/audit.db");
    ASSERT_TRUE(l.has_value()) << l.error();
    ASSERT_TRUE((*l)->append("start", "hub", "local", std::nullopt, qm::proto::Value()).has_value());
  }
  EXPECT_EQ(verify_audit(t / "home/data"), "the audit log verifies: 2 entries, unbroken");
  EXPECT_EQ(qm::testing::file_mode(t / "real/data/hub.db"), 0600);

  // The data directory itself is where the files are checked; a link there is refused.
  ASSERT_EQ(::symlink((t / "real/data").c_str(), (t / "real/linked").c_str()), 0);
  for (const auto& o : openers())
    EXPECT_EQ(o.open(t / "real/linked"), o.error(t / "real/linked", "refusing a symbolic link")) << o.name;
}

TEST(DbFile, AnotherUserCannotSteerTheDatabasesIntoTheirFiles) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test acts as a second user (uid 65534) and needs root";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::string dir = t / "hub";
  // A data directory others may write, as a shared or carelessly made directory would be.
  make_dir(dir, 0777);
  std::string theirs = t / "theirs";
  make_dir(theirs, 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  // The second user plants links from both names to a file of their own, and a file of their own
  // that could take the place of either.
  int planted = qm::testing::run_as_nobody([&] {
    qm::testing::write_file(theirs + "/loot", "", 0666);
    qm::testing::write_file(dir + "/decoy.db", "", 0666);
    bool ok = ::symlink((theirs + "/loot").c_str(), (dir + "/audit.db").c_str()) == 0 &&
              ::symlink((theirs + "/loot").c_str(), (dir + "/hub.db").c_str()) == 0;
    return ok ? 0 : 1;
  });
  ASSERT_EQ(planted, 0);
  const int decoy_mode = qm::testing::file_mode(dir + "/decoy.db");

  for (const auto& o : openers())
    EXPECT_NE(o.open(dir).find("refusing to write into " + dir + ": other users may write there (mode 0777)"),
              std::string::npos)
        << o.name;
  EXPECT_EQ(qm::testing::read_file(theirs + "/loot"), "") << "the log was written into a file of theirs";

  // Closed again, the directory still holds what was planted: the links and a file not ours.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  for (const auto& o : openers()) EXPECT_EQ(o.open(dir), o.error(dir + "/" + o.file, "refusing a symbolic link"));
  for (const auto& o : openers()) {
    ASSERT_EQ(::unlink((dir + "/" + o.file).c_str()), 0);
    ASSERT_EQ(::link((dir + "/decoy.db").c_str(), (dir + "/" + o.file).c_str()), 0);
    EXPECT_EQ(o.open(dir), o.error(dir + "/" + o.file, "the file belongs to uid 65534")) << o.name;
  }
  EXPECT_EQ(verify_audit(dir),
            qm::base::unexpected("audit: cannot open " + dir + "/audit.db: the file belongs to uid 65534"));
  EXPECT_EQ(qm::testing::file_mode(dir + "/decoy.db"), decoy_mode) << "a file of theirs was changed";
  EXPECT_EQ(qm::testing::read_file(theirs + "/loot"), "");
}

}  // namespace
}  // namespace qm::hub
