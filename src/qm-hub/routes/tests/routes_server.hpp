/*
 * Runs a real hub with its own route table behind a real HTTP listener, and reads raw HTTP replies
 * back into status, headers and body. RoutesServer builds the hub from a HubFixture, wraps it in
 * RoutesAdapter for the listener, and stops the listener when destroyed. Its get and post_pair
 * helpers each send one raw request and hand the reply to parse_answer. code issues device pairing
 * codes on the hub's clock so tests can post them.
 */
#pragma once
// A real hub behind a real listener with the hub's own route table, and a raw reading of answers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "net_test_support.hpp"
#include "qm-hub/routes/hub_routes.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub::testing {

// The listener's view of a real hub: its settings and its route table.
class RoutesAdapter final : public ListenerHub {
 public:
  RoutesAdapter(std::shared_ptr<Hub> hub, UploadTimes upload_times, TransferLimits limits = {})
      : hub_(std::move(hub)), upload_times_(upload_times), limits_(limits) {}
  config::HubSettings hub_settings() const override { return hub_->settings(); }
  // Builds a fresh table from the shared hub each time the listener asks for one.
  RouteTable routes() override { return hub_routes(hub_, upload_times_, limits_); }
  // Client sessions are dropped at once, so only plain HTTP routes are exercised.
  void client_session(std::unique_ptr<ClientTransport>, proto::Via, std::optional<std::string>) override {}

 private:
  std::shared_ptr<Hub> hub_;
  UploadTimes upload_times_;
  TransferLimits limits_;
};

struct Answer {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // Falls back to a string value when parsing fails, so a comparison with expected JSON fails
  // instead of throwing.
  qm::proto::Value json() const {
    return qm::proto::json_value_from_str(body).value_or(qm::proto::Value("<not json>"));
  }
};

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  // Without a blank line ending the headers, or when shorter than a status line, the answer stays
  // at status 0 with no headers or body.
  if (end == std::string::npos || raw.size() < 12) return a;
  // The three status digits follow the nine-character "HTTP/1.1 " prefix.
  a.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  // Skips the status line; each following line up to the blank line is split at its first ": ".
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(": ");
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  // The body is everything after the blank line, whatever Content-Length said.
  a.body = raw.substr(end + 4);
  return a;
}

struct RoutesServer {
  // Declared before hub and listener, so it is built first and destroyed last.
  HubFixture f;
  std::shared_ptr<Hub> hub;
  HttpListener listener;

  explicit RoutesServer(qm::config::HubSettings settings = {}, std::optional<std::string> tailnet = std::nullopt,
                        UploadTimes upload_times = {}, TransferLimits limits = {}) {
    // The data path must be set before make builds the hub from it.
    f.paths.data = f.dir / "data";
    hub = f.make(std::move(settings));
    auto adapter = std::make_shared<RoutesAdapter>(hub, upload_times, limits);
    // With a tailnet name the listener serves as that host; otherwise it binds loopback on port 0,
    // which picks a free port.
    auto started = tailnet ? start_tailnet_listener(adapter, *tailnet) : start_listener(adapter, "127.0.0.1", 0);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    listener = *started;
  }
  // Stops the listener while the hub it serves is still alive.
  ~RoutesServer() { stop_listener(listener); }

  Answer get(const std::string& path, const std::string& host = "") {
    return parse_answer(request(listener.port(), "GET " + path + " HTTP/1.1\r\nHost: " + host_or(host) + "\r\n\r\n"));
  }
  Answer post_pair(const std::string& body, const std::string& host = "") {
    return parse_answer(request(listener.port(), "POST /v1/pair HTTP/1.1\r\nHost: " + host_or(host) +
                                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::string code(std::vector<std::string> scopes = {"read", "chat", "approve", "admin"}) {
    // Issues a device code with the given scopes at the hub's current clock; the default grants
    // the four scopes the tests expect back.
    return hub->pairing_codes().issue(PairingCodeKind::device(), std::move(scopes), hub->clock_ms()).code;
  }

 public:
  std::string host_or(const std::string& host) const {
    // An empty host becomes the loopback address and port the listener is bound to.
    return host.empty() ? "127.0.0.1:" + std::to_string(listener.port()) : host;
  }
};

}  // namespace qm::hub::testing
