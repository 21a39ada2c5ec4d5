#pragma once
// The fake Telegram Bot API (tests/e2e/support/fake_telegram_cli.mjs) as a child process, and the
// calls it received as JSON values.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm-hub/channels/telegram_api.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "tls_test_support.hpp"

namespace qm::hub::testing {

inline constexpr std::string_view kBotToken = "4242:secret-bot-token";

// What the channel's warnings and flood waits did.
struct TelegramSeams {
  std::mutex mu;
  std::vector<std::string> warnings;
  std::vector<long> slept;  // seconds
  std::vector<std::string> warned() {
    std::lock_guard lock(mu);
    return warnings;
  }
  std::vector<long> waits() {
    std::lock_guard lock(mu);
    return slept;
  }
};

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = std::string(kBotToken))
      : token_(token), server_({QM_NODE, QM_FAKE_TELEGRAM, "--quiet", std::move(token)}, "/", "PORT") {}
  // Listening on a port chosen before, such as one a hub was already told to call.
  FakeTelegram(std::string token, uint16_t port)
      : token_(token),
        server_({QM_NODE, QM_FAKE_TELEGRAM, "--quiet", "--port", std::to_string(port), std::move(token)}, "/", "PORT") {
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // An api handle on this fake whose warnings and waits land in `seams`.
  TelegramApi api(const std::shared_ptr<TelegramSeams>& seams, std::string base_text = {}) const {
    TelegramApi api;
    api.api_base = base_text.empty() ? base() : std::move(base_text);
    api.token = token_;
    api.log = [seams](LogLevel, std::string_view target, std::string_view text) {
      std::lock_guard lock(seams->mu);
      seams->warnings.push_back(std::string(target) + " " + std::string(text));
    };
    api.sleep = [seams](std::chrono::seconds s) {
      std::lock_guard lock(seams->mu);
      seams->slept.push_back(static_cast<long>(s.count()));
    };
    return api;
  }
  // One command; the fake says "OK".
  void command(const std::string& line) { EXPECT_EQ(server_.ask(line), "OK") << line; }
  // The calls received since the last look, oldest first: {at, method, path, body[, raw]}.
  std::vector<qm::proto::Value> calls() {
    auto line = server_.ask("calls");
    if (!line || !line->starts_with("CALLS ")) {
      ADD_FAILURE() << "the fake gave no calls: " << line.value_or("nothing");
      return {};
    }
    auto v = qm::proto::json_value_from_str(line->substr(6));
    if (!v || !v->is_array()) {
      ADD_FAILURE() << "unreadable calls";
      return {};
    }
    return v->as_array();
  }
  // The calls since the last look, each as "method body-JSON".
  std::vector<std::string> call_lines() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(method(c) + " " + qm::proto::to_json(*c.find("body")));
    return out;
  }
  static std::string method(const qm::proto::Value& call) {
    const auto* m = call.find("method");
    return m && m->is_string() ? m->as_string() : "";
  }

 private:
  std::string token_;
  PortServer server_;
};

}  // namespace qm::hub::testing
