#include "qm-config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qm::config {
namespace {

using qm::testing::file_mode;
using qm::testing::TempDir;

ino_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WritePrivateFile, CreatesParentsAndLeavesOnlyTheTarget) {
  TempDir t;
  std::string target = t / "d/private/x.json";
  ASSERT_TRUE(write_private_file(target, "{\"a\":1}").has_value());
  EXPECT_EQ(qm::testing::read_file(target), "{\"a\":1}");
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_EQ(file_mode(t / "d/private"), 0700);
  EXPECT_EQ(file_mode(t / "d"), 0700);
  EXPECT_EQ(names_in(t / "d/private"), std::vector<std::string>{"x.json"});
}

TEST(WritePrivateFile, ReplacesAnOpenFileWithANewPrivateInode) {
  TempDir t;
  std::string target = t / "key";
  qm::testing::write_file(target, "old content", 0644);
  ino_t before = inode(target);
  // A stale temporary file from an earlier failure must not block the write (nor be written).
  qm::testing::write_file(t / ".key.tmp", "stale", 0600);
  ASSERT_TRUE(write_private_file(target, "new").has_value());
  EXPECT_EQ(qm::testing::read_file(target), "new");
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_NE(inode(target), before);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{".key.tmp", "key"}));
  EXPECT_EQ(qm::testing::read_file(t / ".key.tmp"), "stale");
}

TEST(WritePrivateFile, Failures) {
  for (const char* p : {"", "/", "//"}) {
    auto r = write_private_file(p, "x");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().text, "no parent directory");
  }

  TempDir t;
  // The target is a non-empty directory: the rename fails and the temporary file goes with it.
  std::string target = t / "\xff\xfe";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  qm::testing::write_file(target + "/inside", "x", 0600);
  auto r = write_private_file(target, "secret bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"\xff\xfe"});

  // The parent is a file.
  qm::testing::write_file(t / "plain", "x", 0600);
  r = write_private_file(t / "plain/child", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST(WritePrivateFile, ConcurrentWritersNeverShareATemporary) {
  // Names that are not UTF-8 all get the same temporary stem; each write still has its own
  // temporary file, so two writers never swap contents.
  TempDir t;
  const std::string names[] = {t / "\xff", t / "\xfe", t / "\xed\xa0\x80", t / "\xc0\xaf"};
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i)
        if (!write_private_file(names[w], std::string(4000, static_cast<char>('a' + w))).has_value()) ++failed;
    });
  for (auto& th : writers) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int w = 0; w < 4; ++w) EXPECT_EQ(qm::testing::read_file(names[w]), std::string(4000, static_cast<char>('a' + w)));
  EXPECT_EQ(names_in(t.path()).size(), 4u) << "no temporary file is left behind";
}

TEST(WritePrivateFile, RacingADirectorySwapAboveTheTarget) {
  // Someone who controls the directory above swaps a private directory for one that others may
  // write while we write into it; the secret must never land in the open one.
  TempDir t;
  std::string good = t / "box", open_dir = t / "open", spare = t / "spare";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::rename(good.c_str(), spare.c_str());
      ::rename(open_dir.c_str(), good.c_str());
      ::rename(good.c_str(), open_dir.c_str());
      ::rename(spare.c_str(), good.c_str());
    }
  });
  int written = 0;
  // Which name holds which directory at a given moment is up to the scheduler: on a busy machine
  // a run of attempts can all meet the open one, so go on until some have landed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 300 || (written < 3 && std::chrono::steady_clock::now() < until); ++i)
    if (write_private_file(good + "/token", "secret").has_value()) ++written;
  stop = true;
  swapper.join();
  // Whatever directory stands at which name now, the one open to others holds no secret.
  for (const std::string& d : {good, open_dir, spare}) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || !(st.st_mode & 022)) continue;
    for (const auto& name : names_in(d)) EXPECT_EQ(name.find("token"), std::string::npos) << d << "/" << name;
  }
  EXPECT_GT(written, 0);
}

TEST(WritePrivateFile, RefusesParentsOthersControl) {
  TempDir t;
  std::string shared = t / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  chmod(shared.c_str(), 0777);
  auto r = write_private_file(shared + "/k", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "refusing to write into " + shared + ": other users may write there (mode 0777)");
  EXPECT_FALSE(std::filesystem::exists(shared + "/.k.tmp"));

  if (!qm::testing::running_as_root()) return;
  std::string theirs = t / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  r = write_private_file(theirs + "/k", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "refusing to write into " + theirs + ": it belongs to uid 65534");
}

TEST(WritePrivateFile, PermissionDeniedForAnUnprivilegedUser) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another uid";
  TempDir t;
  std::string dir = t / "ro";
  ASSERT_EQ(mkdir(dir.c_str(), 0500), 0);
  ASSERT_EQ(chown(dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  int rc = qm::testing::run_as_nobody([&] {
    auto r = write_private_file(dir + "/k", "x");
    if (r.has_value()) return 1;
    if (r.error().code != EACCES) return 2;
    // The user's own writable directory works.
    if (chmod(dir.c_str(), 0700) != 0) return 3;
    if (!write_private_file(dir + "/k", "x").has_value()) return 4;
    auto back = read_private_file(dir + "/k");
    return back.has_value() && back->bytes == "x" ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
}

TEST(WritePrivateFile, ReadersOnlySeeWholeContents) {
  TempDir t;
  std::string target = t / "grant.json";
  const std::string a(70000, 'a'), b(130000, 'b');
  ASSERT_TRUE(write_private_file(target, a).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = read_private_file(target);
      if (!r.has_value() || (r->bytes != a && r->bytes != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(write_private_file(target, i % 2 ? a : b).has_value());
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(file_mode(target), 0600);
}

TEST(ReadPrivateFile, TightensOpenModes) {
  struct Case {
    unsigned mode;
    bool tightened;
    unsigned after;
  };
  for (Case c : {Case{0644, true, 0600}, Case{0600, false, 0600}, Case{0400, false, 0400},
                 Case{0610, true, 0600}, Case{0604, true, 0600}}) {
    SCOPED_TRACE(c.mode);
    TempDir t;
    std::string f = t / "box.key";
    qm::testing::write_file(f, "key bytes", c.mode);
    auto r = read_private_file(f);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->bytes, "key bytes");
    EXPECT_EQ(r->tightened, c.tightened);
    EXPECT_EQ(file_mode(f), static_cast<int>(c.after));
  }
}

TEST(ReadPrivateFile, TightensAFileItsOwnerCannotYetRead) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another uid";
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  struct Case {
    unsigned mode;
    int rc;  // what the child reports
    unsigned after;
  };
  // Group or other bits are tightened first, so the owner can then read; a file with no bits at
  // all stays unreadable and unchanged.
  for (Case c : {Case{0044, 0, 0600}, Case{0066, 0, 0600}, Case{0000, 3, 0000}}) {
    SCOPED_TRACE(c.mode);
    std::string f = t / ("k" + std::to_string(c.mode));
    qm::testing::write_file(f, "key bytes", 0600);
    ASSERT_EQ(chown(f.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    int rc = qm::testing::run_as_nobody([&] {
      auto r = read_private_file(f);
      if (!r.has_value()) return r.error().code == EACCES ? 3 : 4;
      return r->bytes == "key bytes" && r->tightened ? 0 : 2;
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(file_mode(f), static_cast<int>(c.after));
  }
}

TEST(ReadPrivateFile, RefusesWhatIsNotTheUsersOwnFile) {
  TempDir t;
  auto missing = read_private_file(t / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_FALSE(std::filesystem::exists(t / "missing"));

  qm::testing::write_file(t / "real", "x", 0644);
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  auto link = read_private_file(t / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text, "refusing a symbolic link");
  EXPECT_EQ(file_mode(t / "real"), 0644);  // not tightened through the link

  // A huge (sparse) file is refused by its size, as a value, before anything is read.
  {
    int fd = ::open((t / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  auto huge = read_private_file(t / "huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, EFBIG);
  EXPECT_EQ(huge.error().text, "the file is larger than 1048576 bytes");

  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = read_private_file(t / "fifo");  // must not hang waiting for a writer
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text, "not a regular file");

  if (!qm::testing::running_as_root()) return;
  qm::testing::write_file(t / "theirs", "x", 0644);
  ASSERT_EQ(chown((t / "theirs").c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  auto theirs = read_private_file(t / "theirs");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().text, "the file belongs to uid 65534");
  EXPECT_EQ(file_mode(t / "theirs"), 0644);
}

}  // namespace
}  // namespace qm::config
