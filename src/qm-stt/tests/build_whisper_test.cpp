// scripts/build-whisper refuses a cache root or build directory that another user owns or may
// write to: their libwhisper would be linked into every program.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "test_support.hpp"

namespace qm::stt {
namespace {

namespace fs = std::filesystem;

// status stays -1 unless run_in_child sets it.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the build-whisper script through sh -c in a child with QM_CACHE_DIR set, sends stdout and
// stderr to files in a scratch directory, and reads both back; arg goes in unquoted, so an empty
// arg passes nothing.
Ran build_whisper(const std::string& cache_root, const std::string& arg) {
  qm::testing::TempDir scratch;
  std::string out = scratch / "out", err = scratch / "err";
  std::string command = fmt::format("QM_CACHE_DIR='{}' '{}' {} >'{}' 2>'{}'", cache_root, QM_BUILD_WHISPER, arg, out, err);
  Ran r;
  r.status = qm::testing::run_in_child([&] {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails to start the shell.
    return 127;
  });
  r.out = qm::testing::read_file(out);
  r.err = qm::testing::read_file(err);
  return r;
}

std::string dest_of(const std::string& cache_root) {
  Ran r = build_whisper(cache_root, "--print-dir");
  // Drops the final character, the newline after the printed path; empty output gives an empty
  // string.
  return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
}

TEST(BuildWhisper, RefusesCacheAndBuildDirectoriesOthersControl) {
  // Giving directories to uid 65534 with chown needs root.
  ASSERT_TRUE(qm::testing::running_as_root()) << "needs root to hand directories to another user";
  qm::testing::TempDir tmp;
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    std::function<std::string(const std::string& root)> spoil;  // the path refused
    std::string why;
  };
  // Each spoil breaks one rule after a finished build exists and returns the path the refusal must
  // name.
  const Case cases[] = {
      {"cache root of another user",
       [](auto& root) { (void)::chown(root.c_str(), qm::testing::kNobody, qm::testing::kNobody); return "the cache root " + root; },
       "it belongs to uid 65534, not to uid " + uid},
      {"cache root writable by others", [](auto& root) { ::chmod(root.c_str(), 0777); return "the cache root " + root; },
       "other users may write there (mode 0777)"},
      {"cache root a link to another user's directory",
       [&](auto& root) {
         std::string theirs = root + ".theirs";
         // The real directory is moved aside and given away, and root becomes a symlink to it; the
         // expected message names root itself and gives the owner found through the link.
         fs::rename(root, theirs);
         (void)::chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody);
         fs::create_directory_symlink(theirs, root);
         return "the cache root " + root;
       },
       "it belongs to uid 65534, not to uid " + uid},
      {"finished build of another user",
       [](auto& root) {
         std::string dest = dest_of(root);
         (void)::chown(dest.c_str(), qm::testing::kNobody, qm::testing::kNobody);
         return "the build directory " + dest;
       },
       "it belongs to uid 65534, not to uid " + uid},
      {"finished build writable by its group",
       [](auto& root) {
         std::string dest = dest_of(root);
         ::chmod(dest.c_str(), 0775);
         return "the build directory " + dest;
       },
       "other users may write there (mode 0775)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string root = tmp / fmt::format("cache{}", n++);
    // A private directory, so only the spoil step makes it unacceptable.
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // A finished build inside, so nothing would be fetched if the check let it through.
    std::string dest = dest_of(root);
    ASSERT_FALSE(dest.empty());
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    // The .complete marker makes the build count as finished.
    qm::testing::write_file(dest + "/.complete", "");
    std::string refused = c.spoil(root);
    // The plain run and --print-dir must both be refused with status 1, the exact message on
    // stderr, and nothing on stdout.
    for (const char* arg : {"", "--print-dir"}) {
      Ran r = build_whisper(root, arg);
      EXPECT_EQ(r.status, 1) << c.name << " " << arg;
      EXPECT_EQ(r.err, "build-whisper: refusing " + refused + ": " + c.why + "\n") << c.name << " " << arg;
      EXPECT_EQ(r.out, "") << c.name << " " << arg;
    }
  }
  // The user's own private directories pass (nothing to build: it is finished).
  std::string root = tmp / "mine";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  std::string dest = dest_of(root);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  qm::testing::write_file(dest + "/.complete", "");
  Ran r = build_whisper(root, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qm::stt
