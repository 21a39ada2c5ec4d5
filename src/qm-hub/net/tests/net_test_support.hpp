#pragma once
// Raw loopback clients for the server's tests: bytes in, bytes out, nothing interpreted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm-base/fd.hpp"
#include "qm-hub/net/http_server.hpp"
#include "timing.hpp"

namespace qm::hub::testing {

inline base::UniqueFd connect_to(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

// A server that closes early is what some tests provoke; they check the answer, not the send.
inline void send_raw(int fd, std::string_view bytes) { (void)base::write_all(fd, bytes); }

// Everything until the peer closes or `limit` passes; `closed` tells which.
struct ReadResult {
  std::string bytes;
  bool closed = false;
};
// With head_only, reading also stops once a whole head ("\r\n\r\n") is in, for an answer that
// keeps the connection open.
inline ReadResult read_until_close(int fd, std::chrono::milliseconds limit = qm::testing::kEventually,
                                   bool head_only = false) {
  ReadResult out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (head_only && out.bytes.find("\r\n\r\n") != std::string::npos) return out;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// One request on a fresh connection; the whole answer.
inline std::string request(std::uint16_t port, std::string_view raw) {
  auto fd = connect_to(port);
  send_raw(fd.get(), raw);
  return read_until_close(fd.get()).bytes;
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// A stand-in hub that records what reached it.
class RecordingHub final : public ListenerHub {
 public:
  config::HubSettings settings;
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> sessions{0};

  config::HubSettings hub_settings() const override { return settings; }
  RouteTable routes() override {
    auto file = [this](int fd, const RequestHead& head, std::string_view ticket) {
      note("file " + head.method + " " + std::string(ticket));
      write_text_response(fd, 404, "file");
    };
    return {{"GET", "/v1/info", false,
             [this](int fd, const RequestHead&, std::string_view) {
               note("info");
               write_json_response(fd, 200, proto::Value(proto::Object{{"box", proto::Value(std::string("b"))}}));
             }},
            {"GET", "/v1/files/", true, file},
            // Shows a credential, says "held" and waits for the client to go, as a long download would.
            {"GET", "/v1/held", false,
             [](int fd, const RequestHead& head, std::string_view) {
               head.signed_in();
               send_raw(fd, "held");
               char byte;
               for (;;) {
                 ssize_t n = ::recv(fd, &byte, 1, 0);
                 if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
               }
             }},
            {"POST", "/v1/files/", true, file},
            {"POST", "/v1/pair", false, [this](int fd, const RequestHead& head, std::string_view) {
               note("pair " + std::to_string(head.body_length));
               write_text_response(fd, 400, "pair");
             }}};
  }
  // Says how it was reached, then echoes text until the client goes; "sign in" signs it in.
  void client_session(std::unique_ptr<ClientTransport> t, proto::Via via, std::optional<std::string> login) override {
    ++sessions;
    note(std::string("session ") + std::string(proto::kViaWords[static_cast<int>(via)]) + (login ? " " + *login : ""));
    (void)t->send(OutText{std::string(proto::kViaWords[static_cast<int>(via)])});
    for (;;) {
      auto r = t->recv();
      if (std::holds_alternative<RecvClosed>(r)) break;
      if (auto* text = std::get_if<RecvText>(&r)) {
        if (text->text == "sign in") t->signed_in();
        (void)t->send(OutText{text->text});
      }
      if (std::holds_alternative<RecvIdle>(r)) {
        auto f = t->flush();
        if (!f) break;
        t->wait(std::chrono::seconds(1), !*f);
      }
    }
    t->close("bye");
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

// Waits until the listener's live count reaches n (threads release slots as they end).
inline bool live_becomes(const HttpListener& l, std::uint32_t n,
                         std::chrono::milliseconds limit = qm::testing::kEventually) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (l.live->load() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return l.live->load() == n;
}

inline std::string ws_upgrade_request(std::string_view path, std::string_view host, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         std::string(extra) + "\r\n";
}

// A client frame: masked, as clients must send them (or unmasked to break the rule).
inline std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  unsigned char m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

}  // namespace qm::hub::testing
