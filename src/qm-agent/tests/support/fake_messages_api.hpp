#pragma once
// A fake of the Messages API on loopback: it takes POST /v1/messages as curl sends it, checks
// the headers and the body's key order, replays a script of answers and records every request.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm-proto/json_value.hpp"

namespace qm::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};

  static FakeAnswer json(const proto::Value& body, int status = 200);
  // An answer of the API: {"id", "type", "role", "content", "stop_reason"} and extra members.
  static FakeAnswer message(proto::Value::Array content, std::string stop_reason,
                            proto::Object extra = proto::Object{});
  // The API's error shape {"type": "error", "error": {"type", "message"}}.
  static FakeAnswer error(int status, std::string message);
  static FakeAnswer raw(int status, std::string body, std::string content_type = "text/html");
};

// Content blocks of an answer.
proto::Value text_block(std::string text);
proto::Value tool_use_block(std::string id, std::string name, proto::Value input, bool computer = true);

struct RecordedRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  proto::Value json;  // the body read as JSON (null when it is not)
};

class FakeMessagesApi {
 public:
  explicit FakeMessagesApi(std::string expected_key = "test-key");
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  // Answers for the coming requests, in order; once they run out every request gets the
  // fallback answer (a 500 unless set).
  void answer(FakeAnswer a);
  void fallback(FakeAnswer a);
  // Whether requests are read, checked and recorded (on by default; a benchmark turns it off).
  void keep_bodies(bool keep) { keep_bodies_ = keep; }
  std::string base_url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  // What the fake found wrong with the requests (headers, key order, method, path).
  std::vector<std::string> problems() const;

 private:
  void serve();
  void handle(int fd);
  void check(const RecordedRequest& r);

  std::string key_;
  std::atomic<bool> keep_bodies_{true};
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::deque<FakeAnswer> script_;
  FakeAnswer fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

}  // namespace qm::testing
