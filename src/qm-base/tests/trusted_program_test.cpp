// Which files the hub runs outside the workers' sandbox: only those root alone can change, the
// file, every folder above it and every link on the way. Files and folders of another user are
// made with chown, so these tests need root (as CI runs them).
#include "qm-base/trusted_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace qm::base;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr uid_t kOwnersUid = 1000;  // the owner's user, as a worker runs as

std::string resolved_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string refusal_text(const std::string& path, const std::string& reason) {
  return "refused " + path + ": " + reason +
         " (a program run outside the workers' sandbox must be one only root can change)";
}

class TrustedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qm::testing::running_as_root()) << "these tests give files to another user with chown: run them as root";
  }
  // A folder below the temp dir, with this mode and owner.
  std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = dir / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string program(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
    write_file(path, "#!/bin/sh\necho ran\n", 0700);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string link(const std::string& target, const std::string& path, uid_t owner = 0) {
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  }

  TempDir dir;
};

TEST_F(TrustedProgram, OnlyWhatRootAloneCanChangeIsTaken) {
  // The temp dir sits in /tmp, writable by all but sticky: nobody else can move root's entries.
  const std::string ok = folder("ok", 0755);
  const std::string mine = folder("mine", 0755, kOwnersUid);
  const std::string group = folder("group", 0775);
  const std::string open = folder("open", 0777);
  const std::string sticky = folder("sticky", 01777);
  program(ok + "/prog");
  program(ok + "/theirs", 0755, kOwnersUid);
  program(ok + "/writable", 0757);
  program(ok + "/group-writable", 0775);
  program(ok + "/plain", 0644);
  program(mine + "/prog");
  program(group + "/prog");
  program(open + "/prog");
  program(sticky + "/prog");
  program(sticky + "/planted", 0755, kOwnersUid);
  link(ok + "/prog", ok + "/to-prog");
  link("../ok/./prog", sticky + "/relative");
  link(mine + "/prog", ok + "/to-mine");
  link(ok + "/prog", sticky + "/their-link", kOwnersUid);
  link(ok + "/loop-b", ok + "/loop-a");
  link(ok + "/loop-a", ok + "/loop-b");
  link("/bin/sh", ok + "/sh");

  struct Case {
    std::string path;
    std::string trusted;  // the file that runs
    std::string refused;  // else why not; both empty: not there
  };
  const std::vector<Case> cases = {
      {ok + "/prog", ok + "/prog", ""},
      {"/bin/sh", resolved_path("/bin/sh"), ""},
      {ok + "/sh", resolved_path("/bin/sh"), ""},
      {ok + "/to-prog", ok + "/prog", ""},
      {sticky + "/relative", ok + "/prog", ""},
      {sticky + "/prog", sticky + "/prog", ""},
      {ok + "/../ok/prog", ok + "/prog", ""},
      // Another user's file, folder or link.
      {ok + "/theirs", "", refusal_text(ok + "/theirs", ok + "/theirs belongs to uid 1000, not root")},
      {mine + "/prog", "", refusal_text(mine + "/prog", mine + " belongs to uid 1000, not root")},
      {ok + "/to-mine", "", refusal_text(ok + "/to-mine", mine + " belongs to uid 1000, not root")},
      {sticky + "/planted", "", refusal_text(sticky + "/planted", sticky + "/planted belongs to uid 1000, not root")},
      {sticky + "/their-link", "", refusal_text(sticky + "/their-link", sticky + "/their-link belongs to uid 1000, not root")},
      // Writable by others.
      {ok + "/writable", "", refusal_text(ok + "/writable", ok + "/writable can be written by group or others")},
      {ok + "/group-writable", "", refusal_text(ok + "/group-writable", ok + "/group-writable can be written by group or others")},
      {group + "/prog", "", refusal_text(group + "/prog", group + " can be written by group or others")},
      {open + "/prog", "", refusal_text(open + "/prog", open + " can be written by group or others")},
      {ok + "/loop-a", "", refusal_text(ok + "/loop-a", "too many levels of links")},
      {"prog", "", refusal_text("prog", "it is not an absolute path")},
      // Not there, or no program: neither taken nor refused, wherever it would be.
      {ok + "/missing", "", ""},
      {mine + "/missing", "", ""},
      {ok + "/plain", "", ""},
      {ok, "", ""},
      {"/", "", ""},
      {ok + "/prog/more", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProgramCheck got = check_trusted_program(c.path);
    EXPECT_EQ(got.path, c.trusted);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.trusted(), !c.trusted.empty());
    EXPECT_EQ(got.missing(), c.trusted.empty() && c.refused.empty());
  }
}

TEST_F(TrustedProgram, ABareNameIsTakenOnlyFromFoldersRootAloneCanChange) {
  // ~/.local/bin of the owner, first on PATH, and the system's folder after it.
  const std::string planted = folder("planted", 0755, kOwnersUid);
  const std::string system = folder("system", 0755);
  const std::string empty = folder("empty", 0755, kOwnersUid);
  program(planted + "/tool", 0755, kOwnersUid);
  program(system + "/tool");
  program(planted + "/only-planted", 0755, kOwnersUid);
  program(system + "/prog");

  struct Case {
    std::string name;
    std::optional<std::string> path_value;
    std::optional<std::string> found;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"tool", planted + ":" + system, system + "/tool", ""},
      // A folder of another user that lacks the program is passed over without a word.
      {"prog", empty + ":" + planted + "::relative:" + system, system + "/prog", ""},
      {"only-planted", planted + ":" + system, std::nullopt,
       refusal_text(planted + "/only-planted", planted + " belongs to uid 1000, not root")},
      {"missing", planted + ":" + system, std::nullopt, ""},
      {"tool", std::nullopt, std::nullopt, ""},
      {"tool", "relative:", std::nullopt, ""},
      // A path is taken as it is, checked the same way.
      {system + "/tool", std::nullopt, system + "/tool", ""},
      {planted + "/tool", system, std::nullopt, refusal_text(planted + "/tool", planted + " belongs to uid 1000, not root")},
      {"./tool", system, std::nullopt, refusal_text("./tool", "it is not an absolute path")},
      {"", system, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.path_value.value_or("(no PATH)"));
    auto got = locate_trusted_program(
        c.name, c.path_value ? std::optional<std::string_view>(*c.path_value) : std::nullopt);
    if (!c.refused.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.refused);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.found);
    }
  }
}

}  // namespace
