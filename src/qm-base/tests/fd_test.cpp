#include "qm-base/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

using namespace qm::base;

namespace {

// A pipe holding `bytes`, its write end closed.
UniqueFd pipe_with(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EXPECT_EQ(write_all(write_end.get(), bytes), 0);
  return read_end;
}

}  // namespace

TEST(Fd, ReadAllRefusesWhatReadPrefixCuts) {
  const std::string text(60000, 'x');  // fits in a pipe's buffer
  struct Case {
    std::size_t limit;
    int all_err;
    std::size_t prefix_size;
  };
  for (Case c : {Case{80000, 0, 60000}, Case{60000, 0, 60000}, Case{59999, EFBIG, 59999}, Case{10, EFBIG, 10},
                 Case{0, EFBIG, 0}}) {
    SCOPED_TRACE(c.limit);
    ReadAll all = read_all(pipe_with(text).get(), c.limit);
    EXPECT_EQ(all.err, c.all_err);
    if (c.all_err == 0) EXPECT_EQ(all.bytes, text);
    ReadAll prefix = read_prefix(pipe_with(text).get(), c.limit);
    EXPECT_EQ(prefix.err, 0);
    EXPECT_EQ(prefix.bytes, text.substr(0, c.prefix_size));
  }
}

TEST(Fd, ReadPrefixOfANonBlockingPipeWaitsUntilTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_EQ(set_nonblocking(read_end.get(), true), 0);
  ASSERT_EQ(write_all(write_end.get(), "abc"), 0);
  ReadAll got = read_prefix(read_end.get(), 10, Deadline::after(std::chrono::milliseconds(50)));
  EXPECT_EQ(got.err, EAGAIN);
  EXPECT_EQ(got.bytes, "abc");
}
