// A listener with a stand-in hub: echoes client messages, and on "broadcast N SIZE" queues N
// frames of SIZE bytes for every live session from a thread of its own, the way the hub's event
// fan-out does (queue, then wake). Prints "listening PORT" and serves until its standard input
// closes.
//
// Options: --host NAME (a tunnel host), --tailnet NAME, --issuer URL (account mode required).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "qm-hub/net/http_server.hpp"

namespace {

using namespace qm;

// Per-session outbox shared by the session's own thread and broadcast threads. mu guards queue,
// and waker lets another thread cut the session's wait short.
struct Session {
  std::mutex mu;
  std::deque<std::string> queue;
  std::shared_ptr<hub::SessionWaker> waker;
};

class StandInHub final : public hub::ListenerHub {
 public:
  config::HubSettings settings;

  config::HubSettings hub_settings() const override { return settings; }

  // Fixed replies for info, files and pair. The file handler echoes the method and the ticket in a
  // 404 body, so a test can tell which route matched and what ticket the listener passed on.
  hub::RouteTable routes() override {
    auto file = [](int fd, const hub::RequestHead& head, std::string_view ticket) {
      hub::write_text_response(fd, 404, head.method + " file " + std::string(ticket));
    };
    return {{"GET", "/v1/info", false,
             [](int fd, const hub::RequestHead&, std::string_view) {
               proto::Object account{{"mode", proto::Value(std::string("off"))}};
               proto::Object info{{"box", proto::Value(std::string("aaaaaaaaaaaaaaaa"))},
                                  {"boxKey", proto::Value(std::string("stand-in"))},
                                  {"account", proto::Value(std::move(account))}};
               hub::write_json_response(fd, 200, proto::Value(std::move(info)));
             }},
            {"GET", "/v1/files/", true, file},
            {"POST", "/v1/files/", true, file},
            {"POST", "/v1/pair", false, [](int fd, const hub::RequestHead&, std::string_view) {
               hub::write_json_response(
                   fd, 400, proto::Value(proto::Object{{"error", proto::Value(std::string("bad request"))}}));
             }}};
  }

  // Runs one client to its end. It greets with "via WORD", plus " login NAME" when a login is
  // given. It then loops: drain received messages until Idle or Closed, send queued broadcast
  // frames, flush, and wait up to 30 seconds.
  void client_session(std::unique_ptr<hub::ClientTransport> t, proto::Via via,
                      std::optional<std::string> login) override {
    // Its clients stand for signed-in ones (it has no sign-in), so the listener keeps them all.
    t->signed_in();
    auto session = std::make_shared<Session>();
    session->waker = t->waker();
    {
      std::lock_guard lock(mu_);
      // Registering before the loop lets a broadcast started by any client, this one included,
      // reach this session.
      sessions_.push_back(session);
    }
    bool want_write = false;
    std::string hello = std::string("via ") + std::string(proto::kViaWords[static_cast<int>(via)]) +
                        (login ? " login " + *login : std::string());
    (void)t->send(hub::OutText{hello});
    for (;;) {
      bool over = false;
      for (;;) {
        // Text is echoed unless it is a broadcast command, and binary is echoed as binary. Closed
        // ends the session and Idle ends this draining pass. Any other outcome just reads again.
        hub::RecvOutcome r = t->recv();
        if (auto* text = std::get_if<hub::RecvText>(&r)) {
          if (text->text.starts_with("broadcast ")) {
            start_broadcast(text->text);
          } else {
            (void)t->send(hub::OutText{std::move(text->text)});
          }
        } else if (auto* bin = std::get_if<hub::RecvBinary>(&r)) {
          (void)t->send(hub::OutBinary{std::move(bin->bytes)});
        } else if (std::holds_alternative<hub::RecvClosed>(r)) {
          over = true;
          break;
        } else if (std::holds_alternative<hub::RecvIdle>(r)) {
          break;
        }
      }
      if (over) break;
      // Swapping under the lock takes the whole queue at once, so broadcast threads never wait
      // while frames are sent.
      std::deque<std::string> out;
      {
        std::lock_guard lock(session->mu);
        out.swap(session->queue);
      }
      for (auto& frame : out) (void)t->send(hub::OutText{std::move(frame)});
      auto flushed = t->flush();
      // A flush error ends the session the same way a close does.
      if (!flushed) break;
      // A false flush means bytes are still pending, so the wait also watches for the socket
      // becoming writable.
      want_write = !*flushed;
      t->wait(std::chrono::seconds(30), want_write);
    }
    // The session leaves sessions_ only after close. A broadcast thread that copied the list
    // earlier may still queue to it, and its shared_ptr keeps the Session alive.
    t->close("bye");
    std::lock_guard lock(mu_);
    sessions_.remove(session);
  }

 private:
  // A detached thread snapshots the session list. Then, N times, it queues one SIZE-byte frame of
  // 'x' to each target and wakes it, so wakes interleave with the sessions' own loops.
  void start_broadcast(const std::string& command) {
    unsigned long count = 0, size = 0;
    // Anything that does not yield both numbers is dropped without a reply.
    if (std::sscanf(command.c_str(), "broadcast %lu %lu", &count, &size) != 2) return;
    std::thread([this, count, size] {
      std::list<std::shared_ptr<Session>> targets;
      {
        std::lock_guard lock(mu_);
        targets = sessions_;
      }
      std::string frame(size, 'x');
      for (unsigned long i = 0; i < count; ++i) {
        for (auto& s : targets) {
          {
            std::lock_guard lock(s->mu);
            s->queue.push_back(frame);
          }
          s->waker->wake();
        }
      }
    }).detach();
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Session>> sessions_;
};

}  // namespace

// Options are read in pairs, so a last option with no value is ignored. Unknown names are skipped,
// and --host may repeat, adding each host.
int main(int argc, char** argv) {
  auto hub_impl = std::make_shared<StandInHub>();
  std::optional<std::string> tailnet;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--host") hub_impl->settings.hosts.emplace_back(argv[i + 1]);
    if (opt == "--tailnet") tailnet = argv[i + 1];
    if (opt == "--issuer") {
      hub_impl->settings.account_mode = config::AccountMode::required;
      hub_impl->settings.issuer = argv[i + 1];
    }
  }
  // With --tailnet the server is the tailnet's own listener.
  auto listener = tailnet ? hub::start_tailnet_listener(hub_impl, *tailnet) : hub::start_listener(hub_impl, "127.0.0.1", 0);
  if (!listener) {
    std::cerr << listener.error() << "\n";
    return 1;
  }
  // endl flushes, so a reader on a pipe sees the port line at once.
  std::cout << "listening " << listener->port() << std::endl;
  char buf[256];
  // Reading until end of input or a read error keeps the server up. The listener is stopped only
  // after that.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  hub::stop_listener(*listener);
  return 0;
}
