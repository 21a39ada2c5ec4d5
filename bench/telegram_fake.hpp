/*
 * Starts the fake as a child process with stdin piped and stderr passed through, reads its first
 * output line for the port, then exchanges one command line for one reply line. ask writes the
 * command and blocks in read_line; calls and the constructor both go through that path, so replies
 * must come back in the order asked. Any start-up failure ends the whole benchmark with exit
 * status 2.
 */
#pragma once
// The fake Telegram Bot API (tests/e2e/support/fake_telegram_cli.mjs) as a child of a benchmark,
// spoken to one line at a time, and an api handle on it.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/deadline.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-hub/channels/telegram_api.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_value.hpp"

constexpr std::string_view kBenchToken = "777:bench-token";

class BenchFake {
 public:
  BenchFake(const std::string& node, const std::string& cli) {
    qm::base::SpawnSpec launch;
    launch.argv = {node, cli, "--quiet", std::string(kBenchToken)};
    launch.in = qm::base::StdStream::pipe;
    launch.err = qm::base::StdStream::inherit;
    auto child = qm::base::Subprocess::spawn(launch);
    if (!child) {
      std::fprintf(stderr, "the fake did not start: %s\n", child.error().c_str());
      std::exit(2);
    }
    child_.emplace(std::move(*child));
    auto line = read_line();
    if (!line.starts_with("PORT ")) {
      std::fprintf(stderr, "the fake announced no port\n");
      std::exit(2);
    }
    base_ = "http://127.0.0.1:" + line.substr(5);
  }
  const std::string& base() const { return base_; }
  // A failed write is not reported; it shows up as an empty reply once read_line times out or sees
  // end of file.
  std::string ask(const std::string& command) {
    (void)qm::base::write_all(child_->stdin_fd().get(), command + "\n");
    return read_line();
  }
  // The calls since the last look.
  std::vector<qm::proto::Value> calls() {
    auto line = ask("calls");
    // With no space, npos + 1 wraps to 0 and the whole line is parsed; unparsable or non-array
    // JSON gives an empty list.
    auto v = qm::proto::json_value_from_str(line.substr(line.find(' ') + 1));
    return v && v->is_array() ? v->as_array() : std::vector<qm::proto::Value>{};
  }
  qm::hub::TelegramApi api() const {
    qm::hub::TelegramApi api;
    api.api_base = base_;
    api.token = std::string(kBenchToken);
    return api;
  }

 private:
  std::string read_line() {
    // One 60 s deadline covers the whole line; a timeout, error or closed stdout returns an empty
    // string, leaving any partial bytes in buffer_.
    const auto deadline = qm::base::Deadline::after(std::chrono::seconds(60));
    for (;;) {
      // A single read can carry several lines, so bytes after the newline stay buffered for the
      // next reply.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{child_->stdout_fd().get(), POLLIN, 0};
      if (::poll(&p, 1, deadline.poll_ms()) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(child_->stdout_fd().get(), buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::optional<qm::base::Subprocess> child_;
  std::string buffer_;
  std::string base_;
};
