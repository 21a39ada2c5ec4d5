#pragma once
// The stand-in work-order gateway (tests/e2e/support/fake_ploverd_cli.mjs) as a child process,
// with its log of connections and frames, and the pieces a gateway connection is started from.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/deadline.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/task_group.hpp"
#include "qm-hub/workers/ploverd_loop.hpp"
#include "qm-hub/workers/ploverd_worker.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {

using namespace std::chrono_literals;

class FakeGateway {
 public:
  // `extra`: arguments of the fake (--host, --tls, --uid); its token is "t".
  explicit FakeGateway(std::vector<std::string> extra = {}) {
    base::SpawnSpec plan;
    plan.argv = {QM_NODE, QM_FAKE_PLOVERD, "--token", "t"};
    for (auto& a : extra) plan.argv.push_back(std::move(a));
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
      ADD_FAILURE() << "the fake gateway announced no port";
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(port->substr(5)));
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& scheme = "ws") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + "/ws";
  }

  // Runs one command and waits for its acknowledgement.
  void command(const std::string& line) {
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
  // The frames the hub sent, parsed, from line `from` on, that arrive within `limit`.
  std::optional<qm::proto::Value> wait_frame(const std::function<bool(const qm::proto::Value&)>& match,
                                             std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
    auto line = wait_line(
        [&](const std::string& l) {
          if (!l.starts_with("IN ")) return false;
          auto v = qm::proto::json_value_from_str(l.substr(3));
          return v && match(*v);
        },
        limit, from);
    if (!line) return std::nullopt;
    return *qm::proto::json_value_from_str(line->substr(3));
  }
  // The call of `op` the hub sent, from line `from` on.
  std::optional<qm::proto::Value> wait_call(const std::string& op, std::chrono::milliseconds limit = 20s,
                                            std::size_t from = 0) {
    return wait_frame(
        [&](const qm::proto::Value& v) {
          const auto* type = v.find("type");
          const auto* o = v.find("op");
          return type && type->is_string() && type->as_string() == "call" && o && o->is_string() &&
                 o->as_string() == op;
        },
        limit, from);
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

// A worker and its gateway connection, as the router starts them, reporting to `sink`.
struct WorkOrderRig {
  std::shared_ptr<GatewayQueue> requests = std::make_shared<GatewayQueue>();
  std::shared_ptr<RunIdCell> run;
  std::shared_ptr<PloverdWorker> worker;
  qm::base::TaskGroup tasks{"work order test"};

  WorkOrderRig(std::shared_ptr<ConversationSink> sink, const std::string& url, std::optional<std::string> run_id = {},
               MonotonicClock now = {}, std::chrono::milliseconds io_wait = kGatewayIoWait,
               const std::string& conversation = "c1") {
    run = std::make_shared<RunIdCell>(run_id);
    worker = std::make_shared<PloverdWorker>("check the shop", requests, run_id.has_value());
    auto settings = std::make_shared<const GatewaySettings>(GatewaySettings{url, "t"});
    PloverdLoop loop{std::move(sink), conversation, settings, requests, run, worker, std::move(now), io_wait};
    EXPECT_EQ(ploverd_thread(tasks, std::move(loop)), 0);
  }
  // Whether the loop has ended within `limit`.
  bool ended(std::chrono::milliseconds limit = 20s) { return tasks.join(base::Deadline::after(limit)).empty(); }
};

// Polls `done` until it holds or 20 s have passed.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

inline std::string json(const qm::proto::Value& v) { return qm::proto::to_json(v); }

}  // namespace qm::hub::testing
