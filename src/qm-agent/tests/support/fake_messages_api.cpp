/*
 * Runs a one-thread HTTP/1.1 server on a loopback port. It reads each request, checks and records
 * it, and replies with the next scripted answer or else the fallback. The constructor binds a
 * kernel-chosen port and starts the serving thread. answer, fallback, requests and problems reach
 * the shared script and records under mu_ from the test thread, while handle uses them on the
 * serving thread. Connections are served one at a time with a single reply each. The destructor
 * writes to a wake pipe so the thread leaves poll and can be joined before the descriptors close.
 */
#include "fake_messages_api.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::testing {

using proto::Object;
using proto::Value;

namespace {

// Bytes allowed while looking for the end of the header block. A client that sends more without a
// blank line gets no reply, and its connection is closed.
constexpr std::size_t kHeadLimit = 64 * 1024;

// Reason phrases for the statuses the tests use. Any other status, 503 for instance, gets the
// generic word Status.
std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

}  // namespace

FakeAnswer FakeAnswer::json(const Value& body, int status) { return FakeAnswer{status, proto::to_json(body)}; }

// Builds the base message, then lets extra add or overwrite members. Because insert_or_assign is
// used, a key in extra such as stop_reason replaces the default.
FakeAnswer FakeAnswer::message(Value::Array content, std::string stop_reason, Object extra) {
  Object body{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"content", std::move(content)},
              {"stop_reason", std::move(stop_reason)}};
  for (auto& [k, v] : extra) body.insert_or_assign(k, v);
  return json(body);
}

FakeAnswer FakeAnswer::error(int status, std::string message) {
  return json(Object{{"type", "error"}, {"error", Object{{"type", "api_error"}, {"message", std::move(message)}}}},
              status);
}

FakeAnswer FakeAnswer::raw(int status, std::string body, std::string content_type) {
  return FakeAnswer{status, std::move(body), std::move(content_type)};
}

Value text_block(std::string text) { return Object{{"type", "text"}, {"text", std::move(text)}}; }

// Only when computer is set does the block carry toolset_name computer.
Value tool_use_block(std::string id, std::string name, Value input, bool computer) {
  Object block{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
  if (computer) block.insert_or_assign("toolset_name", "computer");
  return block;
}

// fallback_ starts as a 500 api_error, so a test that scripts too few answers gets a server error
// instead of waiting.
FakeMessagesApi::FakeMessagesApi(std::string expected_key)
    : key_(std::move(expected_key)),
      fallback_{500, proto::to_json(Object{{"type", "error"},
                                           {"error", Object{{"type", "api_error"}, {"message", "no more answers"}}}})} {
  // addr is zero-initialised, so bind takes port zero and the kernel picks a free port;
  // getsockname then reads that port back into addr.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 16 lets connections queue while the single thread handles one.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("the fake Messages API cannot listen");
  port_ = ntohs(addr.sin_port);
  // The wake pipe is how serve is stopped, since it otherwise blocks in poll with no timeout.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

// The byte makes the wake pipe readable so serve returns. Joining before closing keeps the thread
// from polling or accepting on closed descriptors, and a request in progress can hold the join for
// up to its 10-second deadline.
FakeMessagesApi::~FakeMessagesApi() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// handle pops from the front of the script, so answers are served in the order they were given.
void FakeMessagesApi::answer(FakeAnswer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

// Replaces the answer used once the script is empty.
void FakeMessagesApi::fallback(FakeAnswer a) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(a);
}

std::string FakeMessagesApi::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Returns a copy, so the caller can inspect it while the server goes on recording.
std::vector<RecordedRequest> FakeMessagesApi::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeMessagesApi::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// Each accepted connection is fully handled and closed before polling again. The wake pipe is
// checked before accepting, so a wake byte ends the loop even with a connection pending.
void FakeMessagesApi::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

// Reads the header block, parses the request line and headers, then reads the rest of the body by
// Content-Length, checks and records under the lock, and writes one reply before half-closing.
// Every read and write shares one 10-second deadline. A timeout, an early end of input or an
// oversized head drops the connection with no reply and consumes no scripted answer.
void FakeMessagesApi::handle(int fd) {
  auto deadline = base::Deadline::after(std::chrono::seconds(10));
  std::string data;
  std::size_t head_end;
  for (;;) {
    head_end = data.find("\r\n\r\n");
    // The buffer may already hold part of the body past the blank line.
    if (head_end != std::string::npos || data.size() > kHeadLimit) break;
    if (!base::wait_ready(fd, POLLIN, deadline)) return;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (head_end == std::string::npos) return;
  RecordedRequest r;
  std::string_view head = std::string_view(data).substr(0, head_end);
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  // For the line POST /v1/messages HTTP/1.1, sp1 is 4 and sp2 is 17, giving method POST and path
  // /v1/messages (length 17 - 4 - 1 = 12).
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  r.method = request_line.substr(0, sp1);
  r.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Header lines start after the request line and its CRLF.
  std::size_t at = request_line.size() + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Only leading spaces are stripped from the value. The name is lowercased for lookups, and a
      // repeated header keeps its last value.
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      r.headers[base::ascii_lower(line.substr(0, colon))] = value;
    }
    at = end + 2;
  }
  std::size_t length = 0;
  // Without a content-length the body is whatever arrived after the header block.
  if (auto it = r.headers.find("content-length"); it != r.headers.end())
    length = static_cast<std::size_t>(std::stoull(it->second));
  // A client that sent Expect: 100-continue may hold back the body until it sees this interim
  // status.
  if (auto it = r.headers.find("expect"); it != r.headers.end() && base::ascii_iequals(it->second, "100-continue"))
    (void)base::write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
  // The body starts after the four bytes of the blank line.
  r.body = data.substr(head_end + 4);
  if (r.body.size() < length) {
    auto rest = base::read_exact(fd, length - r.body.size(), deadline);
    if (!rest) return;
    r.body += *rest;
  }
  // With keep_bodies off the body is still read in full, but it is neither parsed, checked nor
  // recorded. r.json stays null when the body is not JSON.
  bool keep = keep_bodies_.load();
  if (keep)
    if (auto v = proto::json_value_from_str(r.body)) r.json = std::move(*v);

  FakeAnswer a;
  {
    std::lock_guard lock(mu_);
    // The fallback is copied first and replaced only if the script has an answer, so the script is
    // consumed whether or not bodies are kept.
    a = fallback_;
    if (keep) {
      // check runs before push_back, so requests_.size() + 1 in its messages is this request's
      // 1-based number.
      check(r);
      requests_.push_back(r);
    }
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The delay is slept outside the lock, so the test thread can still reach the script and records
  // meanwhile.
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  // Connection: close matches closing the socket after this single reply.
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  a.status, reason_of(a.status), a.content_type, a.body.size());
  reply += a.body;
  (void)base::write_all(fd, reply, deadline);
  ::shutdown(fd, SHUT_WR);
}

// Records one text per mismatch instead of failing, so a test reads all of them later through
// problems(); it runs under mu_ from handle. A missing header reads as (none), which matches no
// expected value.
void FakeMessagesApi::check(const RecordedRequest& r) {
  auto problem = [&](std::string text) { problems_.push_back(fmt::format("request {}: {}", requests_.size() + 1, text)); };
  if (r.method != "POST") problem("method " + r.method);
  if (r.path != "/v1/messages") problem("path " + r.path);
  auto header = [&](const std::string& name) -> std::string {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "(none)" : it->second;
  };
  if (header("x-api-key") != key_) problem("x-api-key " + header("x-api-key"));
  if (header("anthropic-version") != "2023-06-01") problem("anthropic-version " + header("anthropic-version"));
  if (header("content-type") != "application/json") problem("content-type " + header("content-type"));
  if (header("user-agent") != "qm-agent") problem("user-agent " + header("user-agent"));
  // The key checks need an object, so they stop here.
  if (!r.json.is_object()) {
    problem("the body is not a JSON object");
    return;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.as_object()) keys.push_back(k);
  // The expected order is the six fixed keys, then thinking and fallbacks only if present. A
  // different order or any extra key is reported with the actual keys.
  std::vector<std::string> want{"model", "max_tokens", "system", "tools", "messages", "output_config"};
  if (r.json.find("thinking")) want.push_back("thinking");
  if (r.json.find("fallbacks")) want.push_back("fallbacks");
  if (keys != want) problem(fmt::format("body keys {}", fmt::join(keys, ",")));
  // The beta header must hold the expected value when the body has fallbacks and must be absent
  // when it has none.
  bool fallbacks = r.json.find("fallbacks") != nullptr;
  std::string beta = header("anthropic-beta");
  if (fallbacks && beta != "server-side-fallback-2026-07-01") problem("anthropic-beta " + beta);
  if (!fallbacks && r.headers.count("anthropic-beta")) problem("anthropic-beta without fallbacks");
}

}  // namespace qm::testing
