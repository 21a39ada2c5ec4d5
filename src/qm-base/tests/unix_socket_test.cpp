#include "qm-base/unix_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace qm::base;

namespace {

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

TEST(PrivateSocket, MakesItsDirectoriesAndA0600SocketAndReplacesOnlyOurOwnSocket) {
  qm::testing::TempDir tmp;
  const std::string path = tmp / "a/b/s.sock";
  {
    auto first = listen_private_socket(path, 4);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(qm::testing::file_mode(tmp / "a"), 0700);
    EXPECT_EQ(qm::testing::file_mode(tmp / "a/b"), 0700);
    EXPECT_EQ(qm::testing::file_mode(path), 0600);
    UniqueFd client = connect_to(path);
    ASSERT_TRUE(client);
    UniqueFd server(::accept4(first->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);
    auto peer = our_user_peer(server.get());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
  }
  // The left-over socket is ours: replaced.
  auto second = listen_private_socket(path, 4);
  ASSERT_TRUE(second.has_value()) << second.error();

  // Anything else at the path stays, and the refusal names it.
  const std::string file = tmp / "file";
  qm::testing::write_file(file, "keep", 0600);
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path.c_str(), (tmp / "link").c_str()), 0);
  for (const std::string& taken : {file, tmp / "dir", tmp / "link"}) {
    auto refused = listen_private_socket(taken, 4);
    ASSERT_FALSE(refused.has_value()) << taken;
    EXPECT_NE(refused.error().find(taken), std::string::npos) << refused.error();
  }
  EXPECT_EQ(qm::testing::read_file(file), "keep");
  EXPECT_FALSE(listen_private_socket(tmp / std::string(200, 'x'), 4).has_value());
}

// Who may rename entries in the socket's directory can swap the socket for their own: the
// directory must be ours and closed to others' writes, or carry the sticky bit and belong to us
// or to root.
TEST(PrivateSocket, TheDirectoryMustBeOneOthersCannotChange) {
  const bool root = qm::testing::running_as_root();
  struct Case {
    const char* name;
    mode_t mode;
    bool nobody_owns;
    bool listens;
  } cases[] = {
      {"own 0755", 0755, false, true},       {"own sticky 1777", 01777, false, true},
      {"own 0777", 0777, false, false},      {"own 0775", 0775, false, false},
      {"another user's 0777", 0777, true, false}, {"another user's sticky 1777", 01777, true, false},
      {"another user's 0755", 0755, true, false},
  };
  for (const auto& c : cases) {
    if (c.nobody_owns && !root) continue;  // only root can give a directory away
    qm::testing::TempDir tmp;
    const std::string dir = tmp / "d", path = dir + "/s.sock";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.nobody_owns) {
      ASSERT_EQ(::chown(dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto listener = listen_private_socket(path, 4);
    EXPECT_EQ(listener.has_value(), c.listens) << c.name;
    if (!listener) {
      EXPECT_NE(listener.error().find("refusing a socket in a directory others may change"), std::string::npos)
          << listener.error();
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.name;
    }
  }
}

TEST(PrivateSocket, APeerOfAnotherUserIsNotOurs) {
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  qm::testing::TempDir tmp;
  const std::string path = tmp / "s.sock";
  auto listener = listen_private_socket(path, 4);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  // Opened up for this test only.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  int code = qm::testing::run_as_nobody([&] { return connect_to(path) ? 0 : 1; });
  ASSERT_EQ(code, 0);
  UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  EXPECT_FALSE(our_user_peer(server.get()).has_value());
  // A descriptor that is no socket has no credentials and is never ours either.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(our_user_peer(r.get()).has_value());
}

}  // namespace
