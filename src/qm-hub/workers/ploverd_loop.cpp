#include "qm-hub/workers/ploverd_loop.hpp"

#include <unistd.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qm-base/deadline.hpp"
#include "qm-base/tcp_owner.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/workers/ploverd_events.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr const char* kConnectionEnded = "the connection ended";
constexpr const char* kClosedByGateway = "ploverd closed";
constexpr const char* kUnreachable = "ploverd unreachable";
constexpr const char* kRefusedNew = "ploverd refused new";

// One text message, written out within the write wait; what is still unwritten then means the
// connection is no use any more.
bool write_frame(WsClient& ws, std::string text, std::chrono::milliseconds wait) {
  if (!ws.send(OutText{std::move(text)})) return false;
  const auto deadline = qm::base::Deadline::after(wait);
  for (;;) {
    auto flushed = ws.flush();
    if (!flushed) return false;
    if (*flushed) return true;
    if (deadline.expired()) return false;
    ws.wait(deadline.remaining(), true);
  }
}

bool keyed(std::string_view method) {
  return method == "new" || method == "submit" || method == "pause" || method == "reject" || method == "approve";
}

// `args` with "id" set to the run (replacing one already there, else last).
Value with_run(Value args, const std::string& run) {
  if (!args.is_object()) args = Value(Object{});
  args.as_object().insert_or_assign("id", run);
  return args;
}

const Value* member(const Value* object, std::string_view key) {
  return object && object->is_object() ? object->find(key) : nullptr;
}

// Ends the worker's queue. While the conversation has no run, nothing of it reached a run: its
// submits still queued, and `held`, wait for the conversation's next connection.
void end_requests(PloverdLoop& loop, std::vector<GatewayRequest> held = {}) {
  if (loop.unsent && !loop.run->get())
    loop.unsent->keep_rest(loop.conversation, *loop.requests, std::move(held));
  else
    loop.requests->close();
}

// What the loop does after a frame: go on, or end here (all reporting done).
enum class Next { go_on, end };

class Session {
 public:
  Session(PloverdLoop& loop, GatewayConnection connection)
      : loop_(loop),
        connection_(std::move(connection)),
        answers_(std::make_shared<AnswerQueue>()),
        events_(loop.sink, loop.conversation, loop.run, answers_, loop.now) {
    auto waker = connection_.ws->waker();
    loop_.requests->wake_with(waker);
    answers_->wake_with(waker);
  }
  ~Session() {
    // Whatever ends the loop: the worker's later sends fail, answers still coming are dropped.
    loop_.requests->close();
    answers_->close();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (pass() == Next::end) return;
    }
    // The hub is stopping: as at a close.
    close_quietly();
  }

 private:
  Next pass() {
    // 1: the worker's requests, every one queued, before anything else.
    while (auto item = loop_.requests->take()) {
      if (std::holds_alternative<GatewayClose>(*item)) {
        close_quietly();
        return Next::end;
      }
      auto& request = std::get<GatewayRequest>(*item);
      if (request.method != "new") {
        auto run = loop_.run->get();
        if (!run) {
          held_.push_back(std::move(request));
          continue;
        }
        request.args = with_run(std::move(request.args), *run);
      }
      if (!ploverd_call(connection_, loop_.conversation, request.method, std::move(request.args)))
        return unreachable(kConnectionEnded);
    }
    // 2: the owner's answers.
    while (auto answer = answers_->take()) {
      auto call = answer_call(*answer);
      if (!ploverd_call(connection_, loop_.conversation, call.method, std::move(call.args)))
        return unreachable(kConnectionEnded);
    }
    // 3: one message of the gateway, waiting at most the read wait.
    WsClient& ws = *connection_.ws;
    RecvOutcome got = ws.recv();
    if (std::holds_alternative<RecvIdle>(got)) {
      ws.wait(connection_.io_wait, false);
      got = ws.recv();
    }
    // What the layer answers by itself (a pong) goes out as far as it can without waiting.
    (void)ws.flush();
    if (std::holds_alternative<RecvClosed>(got)) {
      end_requests(loop_, std::exchange(held_, {}));
      loop_.sink->ended(loop_.conversation, loop_.worker, kClosedByGateway);
      return Next::end;
    }
    if (const auto* text = std::get_if<RecvText>(&got)) return dispatch(text->text);
    return Next::go_on;
  }

  Next dispatch(const std::string& text) {
    auto frame = qm::proto::json_value_from_str(text);
    if (!frame || !frame->is_object()) return Next::go_on;
    const Value* type = frame->find("type");
    if (!type || !type->is_string()) return Next::go_on;
    if (type->as_string() == "event") {
      events_.handle(*frame);
      return Next::go_on;
    }
    if (type->as_string() == "result") return result(*frame);
    return Next::go_on;
  }

  Next result(const Value& frame) {
    std::string method;
    if (const Value* id = frame.find("id"); id && id->is_string()) {
      if (auto at = connection_.pending.find(id->as_string()); at != connection_.pending.end()) {
        method = std::move(at->second);
        connection_.pending.erase(at);
      }
    }
    const Value* ok = frame.find("ok");
    if (ok && ok->is_bool() && ok->as_bool()) {
      if (method != "new") return Next::go_on;
      const Value* run = member(member(member(&frame, "result"), "agent"), "id");
      if (!run || !run->is_string()) return refused_new(kGatewayNamedNoRun);
      named(run->as_string());
      return Next::go_on;
    }
    const Value* message = member(member(&frame, "error"), "message");
    const std::string why = message && message->is_string() ? message->as_string() : std::string("refused");
    if (method == "new") return refused_new(why);
    post_hub_notice(*loop_.sink, loop_.conversation, fmt::format("ploverd refused {}: {}", method, why));
    return Next::go_on;
  }

  void named(const std::string& run) {
    loop_.run->set(run);
    loop_.sink->run_named(loop_.conversation, run);
    auto held = std::exchange(held_, {});
    // A failed send shows as the dead connection at the next read.
    for (auto& request : held)
      if (!ploverd_call(connection_, loop_.conversation, request.method, with_run(std::move(request.args), run))) break;
  }

  // Without a run nothing held back could go out on this connection: the conversation's next
  // message starts a work order afresh, with these first.
  Next refused_new(const std::string& why) {
    post_hub_notice(*loop_.sink, loop_.conversation, fmt::format("ploverd refused new: {}", why));
    end_requests(loop_, std::exchange(held_, {}));
    connection_.ws->close("");
    loop_.sink->ended(loop_.conversation, loop_.worker, kRefusedNew);
    return Next::end;
  }

  Next unreachable(const std::string& reason) {
    end_requests(loop_, std::exchange(held_, {}));
    report_gateway_unreachable(loop_, reason);
    return Next::end;
  }

  void close_quietly() {
    loop_.requests->close();
    connection_.ws->close("");
  }

  PloverdLoop& loop_;
  GatewayConnection connection_;
  const std::shared_ptr<AnswerQueue> answers_;
  WorkOrderEvents events_;
  std::vector<GatewayRequest> held_;
};

std::string hello_frame(const std::string& token) {
  return qm::proto::to_json(Value(Object{{"type", "connect"},
                                         {"protocol", 1},
                                         {"token", token},
                                         {"client", Object{{"name", "qm-hub"}, {"version", "0.1.0"}, {"kind", "cli"}}}}));
}

// A plain connection to this machine reaches whoever bound the port first: only a gateway of
// our own user is given the token.
std::optional<std::string> check_gateway_owner(const WsClient& ws) {
  if (ws.is_tls()) return std::nullopt;  // checked by its certificate
  auto owner = qm::base::tcp_peer_owner(ws.socket());
  if (!owner) return fmt::format("the gateway's user cannot be told: {}", owner.error());
  if (*owner != ::geteuid()) return std::string(kGatewayOtherUser);
  return std::nullopt;
}

}  // namespace

void report_gateway_unreachable(const PloverdLoop& loop, const std::string& reason) {
  if (loop.settings->reached) loop.settings->reached(reason);
  post_hub_notice(*loop.sink, loop.conversation, fmt::format("The work-order service is not reachable: {}", reason));
  loop.sink->ended(loop.conversation, loop.worker, kUnreachable);
}

bool ploverd_call(GatewayConnection& connection, const std::string& conversation, const std::string& method,
                  Value args) {
  const std::string id = fmt::format("g{}", connection.counter++);
  Object frame{{"type", "call"}, {"id", id}, {"op", method}, {"args", std::move(args)}};
  if (keyed(method)) frame.insert_or_assign("idempotencyKey", fmt::format("{}:{}:{}", conversation, method, random_token(6)));
  connection.pending.insert_or_assign(id, method);
  return write_frame(*connection.ws, qm::proto::to_json(Value(std::move(frame))), connection.io_wait);
}

void ploverd_loop(PloverdLoop loop, const std::stop_token& stop) {
  auto unreachable = [&](const std::string& reason) {
    end_requests(loop);
    report_gateway_unreachable(loop, reason);
  };
  auto url = parse_url(loop.settings->url);
  if (!url) return unreachable(url.error());
  if (!url->tls && !is_loopback_host(url->host)) return unreachable(kGatewayLoopbackOrTls);
  auto connected = ws_connect(loop.settings->url, {}, kGatewayConnectLimit);
  if (!connected) return unreachable(connected.error());
  if (auto refused = check_gateway_owner(*connected->client)) return unreachable(*refused);
  auto waitable = WsClient::make_waitable(std::move(connected->client));
  if (!waitable) return unreachable(kConnectionEnded);
  GatewayConnection connection;
  connection.ws = std::move(*waitable);
  connection.io_wait = loop.io_wait;
  if (!write_frame(*connection.ws, hello_frame(loop.settings->token), loop.io_wait))
    return unreachable(kGatewayNoHello);
  if (loop.settings->reached) loop.settings->reached(std::nullopt);
  Session session(loop, std::move(connection));
  session.run(stop);
}

int ploverd_thread(qm::base::TaskGroup& tasks, PloverdLoop loop) {
  return tasks.start("hub-ploverd",
                     [loop = std::move(loop)](std::stop_token stop) mutable { ploverd_loop(std::move(loop), stop); });
}

}  // namespace qm::hub
