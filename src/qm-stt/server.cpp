/*
 * Serves one client of the same user over a private Unix socket. serve listens, accepts with a
 * deadline, removes the socket path, gives the writer its own duplicate descriptor with a send
 * time-out, and greets the client with Hello. A reader thread splits the input into lines, acts on
 * Cancel at once, and queues every other request on a bounded channel, each transcription with a
 * cancel flag it registers. The serving thread takes items one at a time, runs load, transcribe or
 * probe and writes the answers, and spends the quiet time after a successful dictation on idle
 * calibration. The writer, the channel, a give_way flag and the cancel registry are shared through
 * shared_ptrs, and a guard object closes the channel and shuts the socket on every return.
 */
#include "qm-stt/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>


#include "qm-base/channel.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/task_group.hpp"
#include "qm-base/unix_socket.hpp"
#include "qm-base/utf8.hpp"
#include "qm-stt/log.hpp"

namespace qm::stt {

using qm::base::Result;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Bytes taken per read(); a line may span several reads.
constexpr std::size_t kReadBuffer = 8192;
// A request line is a few hundred bytes; a peer may not make the reader hold more than this.
constexpr std::size_t kLineLimit = 1u << 20;
// Requests waiting for the serving thread; a full queue holds the reader back.
constexpr std::size_t kQueued = 256;

using Flag = std::shared_ptr<std::atomic<bool>>;

// A request for the serving thread; none marks the end of input. A transcription carries the
// cancel flag the reader registered for it.
struct Item {
  std::optional<Request> request;
  Flag cancel;
};

// The cancel flags of the transcriptions that are queued or running, by id.
struct Transcriptions {
  // The lock rank fixes where this mutex sits in the program's lock order.
  base::OrderedMutex mu{base::LockRank::stt_transcriptions, "transcriptions"};
  std::vector<std::pair<std::uint64_t, Flag>> flags QM_GUARDED_BY(mu);

  // Flags every entry with this id, so duplicate ids are all cancelled; an unknown id changes
  // nothing.
  void cancel(std::uint64_t id) {
    base::OrderedLock lock(mu);
    for (auto& [i, f] : flags) {
      if (i == id) f->store(true);
    }
  }
  void add(std::uint64_t id, Flag flag) {
    base::OrderedLock lock(mu);
    flags.emplace_back(id, std::move(flag));
  }
  // Matches on the flag pointer rather than on the id, so only the finished run's entry goes and
  // another run with the same id stays registered.
  void remove(const Flag& flag) {
    base::OrderedLock lock(mu);
    std::erase_if(flags, [&](const auto& e) { return e.second == flag; });
  }
};

struct Shared {
  std::shared_ptr<EventWriter> writer;
  std::shared_ptr<base::Channel<Item>> channel;
  // Set by the reader whenever it queues something or reaches the end; the serving loop clears it
  // before it calibrates and hands it to idle_calibration and handle_probe.
  std::shared_ptr<std::atomic<bool>> give_way;
  std::shared_ptr<Transcriptions> transcriptions;
};

constexpr LogSite log_at{"qm_stt::server", "qm_stt::server"};

// Runs on the reader thread until the end of input, a read error, invalid UTF-8, an unterminated
// line longer than kLineLimit, or a channel that stops taking items.
void run_stt_reader(Shared s, base::UniqueFd conn) {
  std::string pending;
  char buf[kReadBuffer];
  auto handle = [&](std::string_view line) -> bool {
    // Dropping a trailing carriage return lets CRLF lines parse like LF lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not valid UTF-8 stops all further reading, instead of getting an error event.
    if (!base::valid_utf8(line)) return false;
    // Blank or white-space-only lines are skipped without any answer.
    if (base::trim_white_space(line).empty()) return true;
    auto request = parse_request(line);
    // A line that does not parse is answered with an error event, and reading goes on.
    if (!request) {
      write_event(*s.writer, Event(bad_request(request.error())));
      return true;
    }
    if (auto* cancel = std::get_if<request::Cancel>(&*request)) {
      s.transcriptions->cancel(cancel->id);
      return true;
    }
    Item item{std::move(*request), nullptr};
    if (auto* t = std::get_if<TranscribeParams>(&*item.request)) {
      // The flag is registered before the item is sent, so a Cancel on the very next line already
      // finds it.
      item.cancel = std::make_shared<std::atomic<bool>>(false);
      s.transcriptions->add(t->id, item.cancel);
    }
    // give_way is raised before send, so a calibration already running sees the new request even
    // while send blocks on a full queue.
    s.give_way->store(true);
    // A result other than sent ends reading, for example once the channel is closed.
    return s.channel->send(std::move(item)) == base::SendResult::sent;
  };
  bool going = true;
  while (going) {
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of input; any other error except EINTR ends reading too.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0, nl;
    // at moves past each newline, so several lines in one read are all handled and only the tail
    // after the last newline is kept.
    while (going && (nl = pending.find('\n', at)) != std::string::npos) {
      going = handle(std::string_view(pending).substr(at, nl - at));
      at = nl + 1;
    }
    // After this erase, pending holds only the unfinished line, which is what the limit below
    // measures.
    pending.erase(0, at);
    if (pending.size() > kLineLimit) break;
  }
  ::shutdown(conn.get(), SHUT_RD);
  conn.reset();
  s.give_way->store(true);
  (void)s.channel->try_send(Item{});
}

// Waits for the one client of this user until the deadline; none when nobody proper came.
base::UniqueFd accept_client(int listener, base::Deadline deadline) {
  // A nonblocking listener makes accept4 return EAGAIN, so the loop polls every 20 ms until the
  // deadline passes.
  if (!base::set_nonblocking(listener, true)) return {};
  while (true) {
    base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !deadline.expired()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // Any other accept error, or an expired deadline, means no client.
      return {};
    }
    // The reader's blocking read() depends on the accepted socket being blocking again.
    if (!base::set_nonblocking(conn.get(), false)) return {};
    // Only a client the kernel says runs as this user; anyone else is closed and we wait on.
    if (base::our_user_peer(conn.get())) return conn;
  }
}

}  // namespace

std::string_view leave_text(LeaveReason reason) {
  switch (reason) {
    case LeaveReason::asked_to_leave: return "asked to leave";
    case LeaveReason::idle: return "idle";
    case LeaveReason::client_gone: return "the shell disconnected";
    case LeaveReason::no_client: return "nobody connected";
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

bool client_gone(EventWriter& writer) {
  base::OrderedLock lock(writer.mu);
  return writer.gone;
}

// The event is serialized before the lock is taken, so only the write itself is done under the
// mutex.
void write_event(EventWriter& writer, const Event& event) {
  std::string line = event.serialize();
  line += '\n';
  base::OrderedLock lock(writer.mu);
  // Once the client is marked gone, every later event is dropped without a write.
  if (writer.gone || !writer.fd) return;
  // The socket's send time-out bounds each blocked send; the deadline stops the retry after it.
  if (!base::write_all(writer.fd.get(), line, base::Deadline::after(1ms))) {
    // Shutting both directions makes the reader's read() return 0, so its thread ends as well.
    writer.gone = true;
    ::shutdown(writer.fd.get(), SHUT_RDWR);
  }
}

Result<LeaveReason> serve(const std::string& socket_path, std::chrono::milliseconds idle, Helper helper,
                          const ServeTiming& timing) {
  // The second argument, 4, is the listen backlog.
  auto listener = base::listen_private_socket(socket_path, 4);
  if (!listener) return base::fail(listener.error());
  // The accept wait is the longer of idle and accept_floor; with the default 15 s floor an idle of
  // 5 s still waits 15 s.
  base::UniqueFd conn = accept_client(listener->get(), base::Deadline::after(std::max(idle, timing.accept_floor)));
  (void)::unlink(socket_path.c_str());
  if (!conn) return LeaveReason::no_client;

  auto writer = std::make_shared<EventWriter>();
  {
    // Nobody else has the writer yet; the lock is taken as every later use takes it.
    base::OrderedLock lock(writer->mu);
    // A duplicate descriptor lets the reader close its own copy while events keep flowing on this
    // one.
    writer->fd.reset(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer->fd) return base::fail(base::os_error_text(errno));
    // Milliseconds are split into seconds and microseconds: the default 10000 ms gives 10 s and 0
    // µs, and 1500 ms would give 1 s and 500000 µs.
    timeval limit{static_cast<time_t>(timing.write_limit.count() / 1000),
                  static_cast<suseconds_t>(timing.write_limit.count() % 1000 * 1000)};
    (void)::setsockopt(writer->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // Hello is the first event the client gets, before any request is read.
  write_event(*writer, Event(event::Hello{kProtocolVersion, static_cast<std::uint32_t>(::getpid()), std::string(kVersion)}));

  Shared shared{writer, std::make_shared<base::Channel<Item>>(kQueued), std::make_shared<std::atomic<bool>>(false),
                std::make_shared<Transcriptions>()};
  // The descriptor sits behind a shared_ptr so the copyable lambda can hold it and the thread can
  // move it out.
  auto held = std::make_shared<base::UniqueFd>(std::move(conn));
  // Joined when we leave, after the connection is shut below (the reader then sees its end).
  base::TaskGroup reader("reader");
  if (int err = reader.start("stt-reader", [shared, held](std::stop_token) { run_stt_reader(shared, std::move(*held)); });
      err != 0)
    return base::fail(base::os_error_text(err));

  // The connection is shut when we leave, so that the reader and the client see the end now.
  struct Leave {
    Shared& s;
    // Declared after the reader's TaskGroup, so it is destroyed first: closing the channel frees a
    // reader blocked in send, and the shutdown ends its read, which lets the join finish.
    ~Leave() {
      s.channel->close();
      base::OrderedLock lock(s.writer->mu);
      if (s.writer->fd) ::shutdown(s.writer->fd.get(), SHUT_RDWR);
    }
  } leave{shared};

  // Notices from load and transcription go straight to the client as events.
  NoticeSink notice = [writer](const std::string& text) { write_event(*writer, Event(event::Notice{text})); };
  auto& give_way = *shared.give_way;
  auto last = SteadyClock::now();
  bool first_phase = true, armed = false;
  // Idle calibration is possible only after a transcription has succeeded since the last load,
  // with the setting on, a loaded engine, a probe choice still pending, and no attempt so far.
  auto possible = [&] {
    return !first_phase && armed && helper.settings.idle_calibration && helper.loaded && helper.loaded->engine &&
           helper.loaded->probe.choice.pending && !helper.loaded->calibration_tried;
  };

  while (true) {
    // Right after start or a load, the wait is at least first_phase_floor; with the default 60 s,
    // an idle of 30 s becomes 60 s until the first transcription.
    const auto limit_now = first_phase ? std::max(idle, timing.first_phase_floor) : idle;
    std::optional<Item> item;
    while (true) {
      if (client_gone(*writer)) return LeaveReason::client_gone;
      bool calibrate = possible();
      auto since = SteadyClock::now() - last;
      if (calibrate) {
        // Cleared first, so only a request arriving after this point can ask calibration to give
        // way.
        give_way = false;
        // Calibration starts only with an empty queue and calibration_mark of quiet; afterwards
        // last is reset and the conditions are checked again.
        if (shared.channel->size() == 0 && since >= timing.calibration_mark) {
          if (auto said = idle_calibration(helper, give_way)) log_at(LogLevel::info, *said);
          last = SteadyClock::now();
          continue;
        }
      }
      // left is the time before the idle limit is reached, and 0 once it has passed.
      auto left = since >= limit_now ? SteadyClock::duration::zero() : limit_now - since;
      auto wait = left;
      if (calibrate) {
        auto to_mark = since >= timing.calibration_mark ? SteadyClock::duration::zero() : timing.calibration_mark - since;
        // While calibration is possible, the loop wakes at the mark but no sooner than 20 ms, and
        // never after left: 1 s of quiet with a 4 s mark and 29 s left waits 3 s.
        wait = std::min<SteadyClock::duration>(std::max<SteadyClock::duration>(to_mark, 20ms), left);
      }
      item = shared.channel->receive(base::Deadline::after(wait));
      if (item) break;
      // A closed channel with nothing received means the reader is gone.
      if (shared.channel->closed()) return LeaveReason::client_gone;
      // Idle is measured from the last handled request or calibration, not from the start of this
      // wait.
      if (SteadyClock::now() - last >= limit_now) {
        write_event(*writer, Event(event::Bye{"idle"}));
        return LeaveReason::idle;
      }
    }
    // The end marker from the reader carries no request.
    if (!item->request) return LeaveReason::client_gone;
    give_way = false;
    Request& request = *item->request;
    if (auto* load = std::get_if<LoadParams>(&request)) {
      auto ready = handle_load(helper, *load, notice);
      write_event(*writer, ready ? Event(std::move(*ready)) : Event(event::Error{std::nullopt, ready.error()}));
      // A load starts a new first phase, which also turns calibration off until the next
      // transcription.
      first_phase = true;
    } else if (auto* t = std::get_if<TranscribeParams>(&request)) {
      RunControl control;
      // Reader items for transcriptions always carry a flag; a fresh one stands in when an item
      // has none.
      control.cancel = item->cancel ? item->cancel : std::make_shared<std::atomic<bool>>(false);
      const std::uint64_t id = t->id;
      control.progress = [writer, id](std::int32_t pct) { write_event(*writer, Event(event::Progress{id, pct})); };
      PartialSink partial = [writer, id](std::uint32_t chunk, std::uint32_t chunks, const std::string& text,
                                         std::int32_t pct) {
        write_event(*writer, Event(event::Partial{id, chunk, chunks, text, pct}));
      };
      auto result = handle_transcribe(helper, *t, control, partial, notice);
      // The flag is removed before the result is written, so a late Cancel for this id finds
      // nothing to set.
      shared.transcriptions->remove(control.cancel);
      write_event(*writer, result ? Event(std::move(*result)) : Event(event::Error{id, result.error()}));
      first_phase = false;
      // armed stays true from the first successful transcription on, and failed runs leave it as
      // it was.
      armed = armed || result.has_value();
    } else if (auto* probe = std::get_if<ProbeParams>(&request)) {
      auto report = handle_probe(helper, *probe, give_way);
      // A probe does not change first_phase or armed.
      write_event(*writer, report ? Event(std::move(*report)) : Event(event::Error{std::nullopt, report.error()}));
    } else if (std::holds_alternative<request::Bye>(request)) {
      write_event(*writer, Event(event::Bye{"asked to leave"}));
      return LeaveReason::asked_to_leave;
    }
    // Every handled request, Ping included, restarts the idle clock.
    last = SteadyClock::now();
  }
}

}  // namespace qm::stt
