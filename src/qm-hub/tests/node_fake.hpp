#pragma once
// A fake peer written in Node as a child process: it prints "PORT <n>" first, then one line per
// happening, and takes one command a line on standard input, acknowledged with "OK <command>".

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"

namespace qm::hub::testing {

class NodeFake {
 public:
  // `argv`: node, the script and its arguments.
  explicit NodeFake(std::vector<std::string> argv) {
    using namespace std::chrono_literals;
    base::SpawnSpec plan;
    plan.argv = std::move(argv);
    plan.err = base::StdStream::inherit;
    plan.in = base::StdStream::pipe;
    auto child = base::Subprocess::spawn(plan);
    if (!child) {
      ADD_FAILURE() << "node: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    auto port = wait_line([](const std::string& l) { return l.starts_with("PORT "); }, 20s);
    if (!port) {
      ADD_FAILURE() << "the fake announced no port";
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(port->substr(5)));
  }

  uint16_t port() const { return port_; }

  // Runs one command and waits for its acknowledgement.
  void command(const std::string& line) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(child_ && base::write_all(child_->stdin_fd().get(), line + "\n").has_value());
    ASSERT_TRUE(wait_line([&](const std::string& l) { return l == "OK " + line; }, 20s)) << line;
  }

  // The first line from `from` on (counting every line read) that `match` accepts, reading more
  // until `limit`; its index goes to `at`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit, std::size_t from = 0,
                                       std::size_t* at = nullptr) {
    const auto deadline = base::Deadline::after(limit);
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (!read_more(deadline)) return std::nullopt;
      }
      if (match(lines_[i])) {
        if (at) *at = i;
        return lines_[i];
      }
    }
  }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Reads what has arrived by now (or within `limit`).
  void settle(std::chrono::milliseconds limit) {
    const auto deadline = base::Deadline::after(limit);
    while (read_more(deadline)) {
    }
  }

 private:
  bool read_more(const base::Deadline& deadline) {
    if (!child_) return false;
    pollfd p{child_->stdout_fd().get(), POLLIN, 0};
    if (::poll(&p, 1, deadline.poll_ms()) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(child_->stdout_fd().get(), buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      lines_.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return true;
  }

  std::optional<base::Subprocess> child_;
  std::string buffer_;
  std::vector<std::string> lines_;
  uint16_t port_ = 0;
};

// Polls `done` until it holds or 20 s have passed.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qm::hub::testing
