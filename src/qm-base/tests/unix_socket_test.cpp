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
