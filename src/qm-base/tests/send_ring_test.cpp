#include "qm-base/send_ring.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/fd.hpp"

using namespace qm::base;

namespace {

struct Pair {
  UniqueFd writer;
  UniqueFd reader;
};

Pair socket_pair(int send_buffer = 0) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (send_buffer > 0) {
    EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A message of two pieces, so that a gathered write shows in what arrives.
struct Message {
  std::string head;
  std::string body;
  iovec pieces[2]{};
  msghdr msg{};
  Message(std::string h, std::string b) : head(std::move(h)), body(std::move(b)) {
    pieces[0] = {head.data(), head.size()};
    pieces[1] = {body.data(), body.size()};
    msg.msg_iov = pieces;
    msg.msg_iovlen = 2;
  }
};

std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

bool kernel_allows_rings() {
  std::ifstream in("/proc/sys/kernel/io_uring_disabled");
  int disabled = 0;
  return !(in >> disabled) || disabled == 0;
}

}  // namespace

class SendRingWays : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(SendRing, SendRingWays, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& way) { return way.param ? "Batched" : "OneByOne"; });

TEST(SendRing, UsesTheKernelsRingWhereItMayAndOnlyWhenAsked) {
  EXPECT_FALSE(SendRing(false).batched());
  if (kernel_allows_rings()) {
    EXPECT_TRUE(SendRing(true).batched());
  }
}

// More sockets than the ring holds at once, each with its own message; then a full socket, a
// socket whose peer is gone and a descriptor that is not open, beside a healthy one.
TEST_P(SendRingWays, EverySendEndsWithItsOwnResult) {
  SendRing ring(GetParam());
  std::vector<Pair> pairs;
  std::vector<Message> messages;
  const int n = 300;
  pairs.reserve(n);
  messages.reserve(n);
  std::vector<SendRing::Send> sends;
  for (int i = 0; i < n; ++i) {
    pairs.push_back(socket_pair());
    messages.emplace_back("m" + std::to_string(i) + ":", std::string(static_cast<std::size_t>(i % 7) * 100, 'x'));
  }
  for (int i = 0; i < n; ++i) sends.push_back({.fd = pairs[i].writer.get(), .msg = &messages[i].msg});
  ring.send_all(sends);
  for (int i = 0; i < n; ++i) {
    const Message& m = messages[static_cast<std::size_t>(i)];
    ASSERT_EQ(sends[i].sent, static_cast<ssize_t>(m.head.size() + m.body.size())) << i;
    EXPECT_EQ(sends[i].error, 0);
    EXPECT_EQ(drain(pairs[i].reader.get()), m.head + m.body);
  }

  Pair full = socket_pair(4096);
  Message big("big:", std::string(1 << 20, 'b'));
  Pair gone = socket_pair();
  gone.reader.reset();
  Pair healthy = socket_pair();
  Message small("ok:", "fine");
  int closed_fd = ::dup(healthy.writer.get());
  ::close(closed_fd);
  std::vector<SendRing::Send> mixed{{.fd = full.writer.get(), .msg = &big.msg},
                                    {.fd = gone.writer.get(), .msg = &small.msg},
                                    {.fd = closed_fd, .msg = &small.msg},
                                    {.fd = healthy.writer.get(), .msg = &small.msg}};
  ring.send_all(mixed);
  // The full socket took what fitted and did not wait for the rest.
  EXPECT_GT(mixed[0].sent, 0);
  EXPECT_LT(mixed[0].sent, static_cast<ssize_t>(big.body.size()));
  EXPECT_EQ(mixed[1].sent, -1);
  EXPECT_EQ(mixed[1].error, EPIPE);  // and no signal ended the test
  EXPECT_EQ(mixed[2].sent, -1);
  EXPECT_EQ(mixed[2].error, EBADF);
  EXPECT_EQ(mixed[3].sent, 7);
  EXPECT_EQ(drain(healthy.reader.get()), "ok:fine");

  // Nothing more fits: the full socket's next send ends at once with no room.
  std::vector<SendRing::Send> again{{.fd = full.writer.get(), .msg = &big.msg}};
  ring.send_all(again);
  EXPECT_EQ(again[0].sent, -1);
  EXPECT_EQ(again[0].error, EAGAIN);
}
