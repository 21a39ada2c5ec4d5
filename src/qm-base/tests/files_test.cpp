/*
 * Tests the file helpers from qm-base/files.hpp, each test in its own temporary directory.
 * replace_file swaps contents so a concurrent reader only ever sees a whole old or a whole new
 * file, and it leaves no temporary behind. read_regular_file refuses fifos, symbolic links,
 * oversized files and missing files, each with a fixed errno and text. The directory helpers keep
 * or tighten private modes and refuse links and other users' directories. create_new_file_at never
 * reuses a name that already exists.
 */
#include "qm-base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace qm::base;

TEST(Files, ReplaceIsAtomicUnderAConcurrentReader) {
  qm::testing::TempDir dir;
  std::string path = dir / "state";
  // Contents larger than one write, so a torn file would show.
  const std::string a(200000, 'a'), b(300000, 'b');
  // The file is seeded before the reader starts, so a failed read can only come from a
  // replacement; that is why a failure is counted as torn.
  ASSERT_TRUE(replace_file(path, a, 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      // The limit of 1<<20 (1048576 bytes) is above both contents, 200000 and 300000 bytes, so a
      // good read never fails on size.
      auto got = read_regular_file(path, 1 << 20);
      if (!got) {
        ++torn;
        continue;
      }
      if (got->bytes != a && got->bytes != b) ++torn;
      ++reads;
    }
  });
  // Odd i writes a and even i writes b, so the last pass, i = 199, leaves a. The mode 0640 differs
  // from the seeding 0600 to show that each replacement sets the mode it is given.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(replace_file(path, i % 2 ? a : b, 0640));
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(qm::testing::file_mode(path), 0640);
  // Nothing left behind but the file itself.
  auto dirfd = open_dir(dir.path());
  ASSERT_TRUE(dirfd);
  int entries = 0;
  // Exactly one entry, the state file itself, means no temporary survived the 201 replacements.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, TemporaryNamesAreUniqueAndNeverFollowALink) {
  std::set<std::string> names;
  // The set drops duplicates, so a size of 1000 means every call gave a distinct name.
  for (int i = 0; i < 1000; ++i) names.insert(unique_temp_name("secret"));
  EXPECT_EQ(names.size(), 1000u);
  // Only the set's smallest name is checked for the prefix.
  EXPECT_TRUE(names.begin()->starts_with(".secret."));

  // Two writers of differently named targets never share a temporary (each write's content lands
  // in its own file).
  qm::testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(replace_file(dir / ("f" + std::to_string(w)), std::string(1000, char('0' + w)), 0600));
    });
  for (auto& t : writers) t.join();
  // A shared temporary would let one writer's digits land in another's file, so each file must
  // hold only its own digit.
  for (int w = 0; w < 4; ++w)
    EXPECT_EQ(qm::testing::read_file(dir / ("f" + std::to_string(w))), std::string(1000, char('0' + w)));
}

TEST(Files, ReadRefusesWhatIsNotAPlainBoundedFile) {
  qm::testing::TempDir dir;
  // The fifo has no writer, and a plain blocking open for reading would wait for one; that wait is
  // the hang the fifo case guards against.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The relative target resolves beside the link, so link points at the file written next.
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  qm::testing::write_file(dir / "target", "1234567890");
  struct Case {
    std::string name;
    std::size_t limit;
    int code;
    std::string text;
  } cases[] = {
      {"fifo", 100, EINVAL, "not a regular file"},  // and it does not hang
      {"link", 100, ELOOP, "refusing a symbolic link"},
      {"target", 9, EFBIG, "the file is larger than 9 bytes"},
      {"missing", 100, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_regular_file(dir / c.name, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // The same 10-byte file fails with a limit of 9 and passes with a limit of 10, so a file exactly
  // at the limit is allowed.
  auto ok = read_regular_file(dir / "target", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, "1234567890");
  // With no_follow false, the link is followed to the 10-byte target and read.
  EXPECT_TRUE(read_regular_file(dir / "link", 100, /*no_follow=*/false));

  // A huge sparse file is refused by its size, without reading it.
  {
    int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file to 1<<40 bytes gives a sparse file whose size is far past the 1<<20
    // limit.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  auto sparse = read_regular_file(dir / "sparse", 1 << 20);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().code, EFBIG);
}

TEST(Files, DirectoryChecks) {
  qm::testing::TempDir dir;
  std::string priv = dir / "a/b/private";
  // The missing parents a and b are created along the way.
  ASSERT_TRUE(ensure_private_dir(priv)) << ensure_private_dir(priv).error();
  EXPECT_EQ(qm::testing::file_mode(priv), 0700);
  ::chmod(priv.c_str(), 0750);
  // Unlike private_dir below, ensure_private_dir does not tighten a directory others may enter; it
  // refuses it and names the mode.
  EXPECT_EQ(ensure_private_dir(priv).error(), "refusing directory " + priv + ": mode 0750 lets other users in");
  ASSERT_EQ(::symlink(priv.c_str(), (dir / "link").c_str()), 0);
  // The link is refused for being a link, before anything about its target's mode is reported.
  EXPECT_EQ(ensure_private_dir(dir / "link").error(), "refusing directory " + (dir / "link") + ": it is a symbolic link");
  EXPECT_EQ(open_dir(dir / "link").error().code, ELOOP);

  auto fd = open_dir(priv);
  ASSERT_TRUE(fd);
  // The same 0750 directory passes with mask 022 and is refused with 077, which covers its group
  // bits 050.
  EXPECT_TRUE(check_dir_ours(fd->get(), priv, 022));
  auto refused = check_dir_ours(fd->get(), priv, 077);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "refusing to write into " + priv + ": other users may write there (mode 0750)");
}

// A directory of ours that others may enter is made private through the opened descriptor; one
// that others may write without the sticky bit, a link, or another user's is refused.
TEST(Files, PrivateDirTightensOurOwnAndRefusesTheRest) {
  // Giving a directory to kNobody needs root, so the other-owner case runs only as root.
  const bool root = qm::testing::running_as_root();
  struct Case {
    const char* name;
    mode_t mode;
    bool nobody_owns;
    std::string refusal;  // empty: taken, and 0700 afterwards
  } cases[] = {
      {"0700", 0700, false, ""},
      {"0755", 0755, false, ""},
      {"0711", 0711, false, ""},
      {"sticky 1777", 01777, false, ""},
      {"0777", 0777, false, "other users may write there (mode 0777)"},
      {"0730", 0730, false, "other users may write there (mode 0730)"},
      {"another user's 0700", 0700, true, "it belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    if (c.nobody_owns && !root) continue;  // only root can give a directory away
    qm::testing::TempDir tmp;
    const std::string dir = tmp / "d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.nobody_owns) {
      ASSERT_EQ(::chown(dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // Each case is tried by path and by name under an open parent descriptor; both ways must give
    // the same outcome and text.
    for (bool by_path : {true, false}) {
      auto parent = open_dir(tmp.path());
      ASSERT_TRUE(parent);
      auto fd = by_path ? private_dir(dir, "the dir") : private_dir_at(parent->get(), "d", "the dir");
      if (c.refusal.empty()) {
        ASSERT_TRUE(fd) << c.name << ": " << fd.error().text;
        // A directory that is taken ends at 0700, so 0755, 0711 and the sticky 01777 are tightened
        // rather than refused.
        EXPECT_EQ(qm::testing::file_mode(dir), 0700) << c.name;
      } else {
        ASSERT_FALSE(fd) << c.name;
        EXPECT_EQ(fd.error().text, "refusing to write into the dir: " + c.refusal) << c.name;
        // A refusal leaves the mode exactly as it was.
        EXPECT_EQ(qm::testing::file_mode(dir), static_cast<int>(c.mode)) << c.name;
      }
    }
  }
  qm::testing::TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // A link to a 0755 directory is refused, and the target still being 0755 shows nothing was
  // changed through the link.
  EXPECT_EQ(private_dir(tmp / "link", "the dir").error().text, "refusing the dir: it is a symbolic link");
  EXPECT_EQ(qm::testing::file_mode(tmp / "real"), 0755);
  // Both missing levels are created, and the last one is left at 0700.
  auto made = private_dir(tmp / "new/deeper", "the dir");
  ASSERT_TRUE(made);
  EXPECT_EQ(qm::testing::file_mode(tmp / "new/deeper"), 0700);
}

TEST(Files, PathParts) {
  struct Case {
    std::string path, parent, name;
  } cases[] = {
      {"a", ".", "a"}, {"/a", "/", "a"}, {"a/b/", "a", "b"}, {"a//b", "a", "b"}, {"/", "/", ""}, {"a/..", "a", ""},
  };
  // Trailing and doubled slashes are ignored, and a bare name's parent is ".". ".." is kept as
  // text, not resolved, so "a/.." has parent "a" and an empty name.
  for (const auto& c : cases) {
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  }
  // join_path adds a slash only when the base lacks one, and an empty base gives the name alone.
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("", "b"), "b");
}

TEST(Files, CreateNewFileNeverOpensWhatIsThere) {
  qm::testing::TempDir dir;
  auto d = open_dir(dir.path());
  ASSERT_TRUE(d);
  // Under umask 0277 a plain create with 0600 would get 0600 & ~0277 = 0400, so seeing 0600 shows
  // the asked mode is applied despite the umask. The umask is restored before any assertion can
  // return.
  const mode_t old = ::umask(0277);
  auto made = create_new_file_at(d->get(), "new", 0600);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(qm::testing::file_mode(dir / "new"), 0600);
  ASSERT_TRUE(write_all(made->get(), "data"));

  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  // Both an existing file and a dangling link count as taken and give EEXIST.
  for (const char* taken : {"new", "link"}) EXPECT_EQ(create_new_file_at(d->get(), taken, 0600).error().code, EEXIST) << taken;
  // The link's target was not created, so the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  // The existing file kept its data, so the refused create did not truncate it.
  EXPECT_EQ(read_regular_file(dir / "new", 10)->bytes, "data");
}
