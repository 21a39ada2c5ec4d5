// Whose socket is at the other end of a connection to this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "qm-base/fd.hpp"
#include "qm-base/tcp_owner.hpp"
#include "test_support.hpp"

namespace qm::base {
namespace {

TEST(TcpOwner, TheRowWithTheAddressesCrossedGivesTheOwner) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:1F90 0100007F:A000 01 00000000:00000000 00:00000000 00000000 65534        0 2 1 0\n"
      "   2: 0100007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
      "   3: 0100007F:1F91 0100007F:a001 01 00000000:00000000 00:00000000 00000000    12        0 4 1 0\n"
      "   4: 0100007F:1F92 0100007F:A002 01 00000000:00000000 00:00000000 00000000   x12        0 5 1 0\n"
      "   5: 0100007F:1F93 0100007F:A003 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n";
  struct Case {
    std::string local, remote;
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {"0100007F:1F90", "0100007F:A000", 65534},
      {"0100007F:A000", "0100007F:1F90", 0},
      {"0100007F:1F91", "0100007F:A001", 12},  // hex digits in either case
      {"0100007F:1F92", "0100007F:A002", std::nullopt},  // a uid that is no number
      {"0100007F:1F93", "0100007F:A003", std::nullopt},  // closed by its process: listed as root's
      {"0100007F:1F90", "0100007F:B000", std::nullopt},
      // The header is no row, however it reads.
      {"local_address", "rem_address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " " + c.remote);
    EXPECT_EQ(find_tcp_row_owner(table, c.local, c.remote), c.owner);
  }
}

// A connection from `client_family` to a listener of `listen_family` bound to `listen_at`.
void expect_own_peer(int listen_family, const char* listen_at, int client_family, const char* connect_to) {
  UniqueFd listener(::socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_storage at{};
  socklen_t len = 0;
  if (listen_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(at);
    a.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, listen_at, &a.sin_addr), 1);
    len = sizeof a;
  } else {
    int off = 0;
    ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    auto& a = reinterpret_cast<sockaddr_in6&>(at);
    a.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, listen_at, &a.sin6_addr), 1);
    len = sizeof a;
  }
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t port = listen_family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(at).sin6_port;

  UniqueFd client(::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_storage to{};
  if (client_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = port;
    ASSERT_EQ(::inet_pton(AF_INET, connect_to, &a.sin_addr), 1);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof a), 0);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    ASSERT_EQ(::inet_pton(AF_INET6, connect_to, &a.sin6_addr), 1);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof a), 0);
  }
  UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  auto owner = tcp_peer_owner(client.get());
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
}

TEST(TcpOwner, FindsTheOwnerOfAPeerOnThisMachine) {
  expect_own_peer(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
  expect_own_peer(AF_INET, "127.9.9.9", AF_INET, "127.9.9.9");
  expect_own_peer(AF_INET6, "::1", AF_INET6, "::1");
  // A dual-stack listener lists its IPv4 connections in the IPv6 table, under mapped addresses.
  expect_own_peer(AF_INET6, "::", AF_INET, "127.0.0.1");
}

// A listener on a free port of 127.0.0.1, and its address.
void listen_on_loopback(UniqueFd& listener, sockaddr_in& at) {
  listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
}

// The way the listener tells another local user's connections from the owner's.
TEST(TcpOwner, APeerOfAnotherUserIsThatUsers) {
  ASSERT_TRUE(qm::testing::running_as_root()) << "needs root to connect as another user";
  UniqueFd listener;
  sockaddr_in at{};
  ASSERT_NO_FATAL_FAILURE(listen_on_loopback(listener, at));
  // The other user's end stays until ours closes.
  std::thread other([&] {
    (void)qm::testing::run_as_nobody([&] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
      char c;
      return ::read(fd.get(), &c, 1) == 0 ? 0 : 1;
    });
  });
  UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto owner = tcp_peer_owner(served.get());
  served.reset();
  listener.reset();
  other.join();
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(*owner, qm::testing::kNobody);
}

// A peer that has closed its end is listed as root's while the kernel finishes with it: were that
// taken for its owner, a hub run by root would count a flood's dead connections as its own.
TEST(TcpOwner, APeerItsProcessClosedHasNoOwner) {
  UniqueFd listener;
  sockaddr_in at{};
  ASSERT_NO_FATAL_FAILURE(listen_on_loopback(listener, at));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  ASSERT_TRUE(tcp_peer_owner(served.get()).has_value());
  // Closed with nothing unread: the client's end lingers in its closing states, held by nobody.
  client.reset();
  auto owner = tcp_peer_owner(served.get());
  ASSERT_FALSE(owner.has_value()) << "taken as " << *owner << "'s";
  EXPECT_EQ(owner.error(), "the other end is closed");
}

TEST(TcpOwner, ASocketThatIsNoTcpConnectionHasNoPeerOwner) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(tcp_peer_owner(a.get()).has_value());
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(tcp_peer_owner(unconnected.get()).has_value());
}

}  // namespace
}  // namespace qm::base
