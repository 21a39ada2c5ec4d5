#pragma once
// The stand-in Slack (tests/e2e/support/fake_slack_cli.mjs) as a child process, its log read as
// the Web API calls it received.

#include <chrono>
#include <string>
#include <vector>

#include "node_fake.hpp"
#include "qm-base/deadline.hpp"
#include "qm-hub/channels/slack_api.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub::testing {

inline constexpr const char* kApp = "xapp-A1secret";
inline constexpr const char* kBot = "xoxb-B2secret";

// The stand-in Slack, its log read as calls.
struct FakeSlack : NodeFake {
  FakeSlack() : NodeFake({QM_NODE, QM_FAKE_SLACK, "--app", kApp, "--bot", kBot}) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/api"; }
  SlackApi api(std::string suffix = "") const { return SlackApi{base() + suffix, kApp, kBot, {}, {}}; }

  // The Web API calls logged from line `from` on: {method, token, body}.
  std::vector<qm::proto::Value> calls(std::size_t from = 0) {
    settle(std::chrono::milliseconds(100));
    std::vector<qm::proto::Value> out;
    for (std::size_t i = from; i < lines().size(); ++i)
      if (lines()[i].starts_with("CALL ")) out.push_back(*qm::proto::json_value_from_str(lines()[i].substr(5)));
    return out;
  }
  std::vector<qm::proto::Value> calls_of(const std::string& method, std::size_t from = 0) {
    std::vector<qm::proto::Value> out;
    for (auto& c : calls(from))
      if (c.find("method")->as_string() == method) out.push_back(c);
    return out;
  }
  // Waits until `method` has been called `n` times in all.
  bool called(const std::string& method, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = base::Deadline::after(limit);
    while (calls_of(method).size() < n)
      if (deadline.expired()) return false;
    return true;
  }
  // Where the calls made so far end: what they logged is in the pipe by the time they returned.
  std::size_t mark() {
    settle(std::chrono::milliseconds(100));
    return lines().size();
  }
  std::size_t line_index(const std::string& prefix, std::size_t from = 0) {
    std::size_t at = 0;
    return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, std::chrono::seconds(20), from, &at) ? at : SIZE_MAX;
  }
};

}  // namespace qm::hub::testing
