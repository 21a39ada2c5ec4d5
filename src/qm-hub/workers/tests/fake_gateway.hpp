#pragma once
// The stand-in work-order gateway (tests/e2e/support/fake_ploverd_cli.mjs) as a child process,
// with its log of connections and frames, and the pieces a gateway connection is started from.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-base/deadline.hpp"
#include "qm-base/task_group.hpp"
#include "node_fake.hpp"
#include "qm-hub/workers/ploverd_loop.hpp"
#include "qm-hub/workers/ploverd_worker.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub::testing {

using namespace std::chrono_literals;

class FakeGateway : public NodeFake {
 public:
  // `extra`: arguments of the fake (--host, --tls, --uid); its token is "t".
  explicit FakeGateway(std::vector<std::string> extra = {}) : NodeFake(argv(std::move(extra))) {}

  std::string url(const std::string& host = "127.0.0.1", const std::string& scheme = "ws") const {
    return scheme + "://" + host + ":" + std::to_string(port()) + "/ws";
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

 private:
  static std::vector<std::string> argv(std::vector<std::string> extra) {
    std::vector<std::string> out{QM_NODE, QM_FAKE_PLOVERD, "--token", "t"};
    for (auto& a : extra) out.push_back(std::move(a));
    return out;
  }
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
    PloverdLoop loop{std::move(sink), conversation, settings, requests, run, worker, nullptr, std::move(now), io_wait};
    EXPECT_EQ(ploverd_thread(tasks, std::move(loop)), 0);
  }
  // Whether the loop has ended within `limit`.
  bool ended(std::chrono::milliseconds limit = 20s) { return tasks.join(base::Deadline::after(limit)).empty(); }
};

inline std::string json(const qm::proto::Value& v) { return qm::proto::to_json(v); }

}  // namespace qm::hub::testing
