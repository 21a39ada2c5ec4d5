// The socket server, in process with short waits and with the real qm-stt program, and the
// command line of that program.
#include "qm-stt/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <whisper.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-stt/cli.hpp"
#include "qm-stt/test_clip.hpp"
#include "scoped_env.hpp"
#include "stand_in.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::stt {

using qm::base::Result;
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the speech-to-text socket server in two ways: by running serve on a background thread with
// millisecond timings and a fixed device list, and by spawning the built qm-stt program. They also
// test the program's command line and report helpers. A Client connects to the Unix socket,
// retrying until a deadline. It reads newline-ended JSON events and skips progress events.
// load_line and transcribe_line build the request lines it sends. Each session follows the order
// the server expects: hello arrives first, load comes before transcribe, and the session ends with
// bye, a disconnect or the idle limit.
std::string model(const char* name) { return std::string(QM_STT_TEST_MODELS) + "/" + name; }
const std::string kEnglish = model("ggml-tiny-random.en.bin");

// One client connection that reads lines with a deadline.
class Client {
 public:
  // A new socket replaces the last one on every try, so a failed connect never leaves its state
  // behind. Tries are 20 ms apart until `within` runs out, which covers a server that has not
  // bound its path yet.
  bool connect(const std::string& path, std::chrono::milliseconds within = qm::testing::kEventually) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copying at most size - 1 bytes into the zeroed address keeps its last byte as the
      // terminator; a longer path is cut short.
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // An ASSERT in a void member ends only this call, not the test, but the failure is still
  // recorded.
  void send(std::string_view text) { ASSERT_TRUE(base::write_all(fd_.get(), text)); }
  // The next line, or nothing at the end of the stream or the deadline.
  std::optional<std::string> line(std::chrono::milliseconds within = 20s) {
    // One deadline covers the whole call, so several partial reads still end within `within` in
    // total.
    auto deadline = base::Deadline::after(within);
    while (true) {
      // Buffered lines are served before reading again: one read of "a\nb\n" yields "a" now and
      // "b" on the next call without touching the socket.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      if (!base::wait_ready(fd_.get(), POLLIN, deadline)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // Zero means end of stream and a negative value an error; both end with nothing, and a
      // trailing partial line left in buf_ is never returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next event that is not progress; its "event" word and the whole value.
  std::pair<std::string, proto::Value> event(std::chrono::milliseconds within = 20s) {
    // `within` applies to each line on its own, so a long run of progress events can stretch the
    // total wait past it.
    while (auto l = line(within)) {
      auto v = proto::json_value_from_str(*l);
      EXPECT_TRUE(v.has_value()) << *l;
      // A line that is not JSON fails the test and ends the loop, which then reports "(none)".
      if (!v) break;
      std::string word = v->find("event")->as_string();
      if (word != "progress") return {word, std::move(*v)};
    }
    // "(none)" with an empty value stands for end of stream or deadline, so callers comparing the
    // word get a plain mismatch.
    return {"(none)", proto::Value()};
  }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::string buf_;
};

std::string load_line(const std::string& data_dir) {
  // The data directory is spliced in without JSON escaping, so it must hold no quote or backslash.
  // The device is fixed to cpu with one thread.
  return R"({"cmd":"load","model_id":"tiny","model_path":")" + kEnglish + R"(","threads":1,"device":"cpu","data_dir":")" +
         data_dir + "\"}\n";
}
std::string transcribe_line(std::uint64_t id, const std::string& wav) {
  // Doubled braces are literal braces in fmt; the id is printed as a bare number.
  return fmt::format(R"({{"cmd":"transcribe","id":{},"wav":"{}","language":"en"}})", id, wav) + "\n";
}

// --- In process, with short waits -----------------------------------------------------------

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test writes the built-in clip into its own temporary directory, after the log hooks are
    // installed.
    install_log_hooks();
    clip = tmp / "clip.wav";
    auto bytes = builtin_test_clip();
    qm::testing::write_file(clip, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  HelperSettings settings() {
    // Starts from the environment and then overrides it. The root and plug-in directory are set,
    // the device lister returns one CPU, and idle calibration is off. The server therefore sees
    // the same devices on every machine.
    HelperSettings s = read_helper_env();
    s.system_root = tmp.path();
    s.plugin_dir = QM_GGML_CACHED_DIR;
    s.lister = [] { return std::vector<RawDevice>{{"CPU", "Test CPU", "cpu", 0, 0, 0, 0}}; };
    s.idle_calibration = false;
    return s;
  }
  std::future<Result<LeaveReason>> start(std::chrono::milliseconds idle, HelperSettings s) {
    // serve runs on its own thread and get() blocks until it returns a leave reason or an error.
    // `timing` is read through `this` when the thread starts, so a test may change it before
    // calling start.
    return std::async(std::launch::async,
                      [=, this] { return serve(socket, idle, Helper(std::move(s)), timing); });
  }

  qm::testing::TempDir tmp;
  // The run directory does not exist yet; the first test expects serve to create it with mode
  // 0700.
  std::string socket = tmp / "run/stt.sock";
  std::string clip;
  // Short timings keep each in-process test to about a second. A client-less server given an idle
  // limit of 100 ms is still expected to last at least 300 ms.
  ServeTiming timing{300ms, 800ms, 300ms, 500ms};
};

TEST_F(Serve, NobodyConnectsAndTheSocketGoes) {
  auto started = std::chrono::steady_clock::now();
  auto left = start(100ms, settings());
  // The socket stands, private, while we wait.
  for (auto until = started + qm::testing::kEventually;
       ::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(qm::testing::file_mode(socket), 0600);
  EXPECT_EQ(qm::testing::file_mode(tmp / "run"), 0700);
  auto result = left.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, LeaveReason::no_client);
  // The idle limit passed was 100 ms, yet at least 300 ms must pass: a floor from the timings
  // outlasts a shorter idle limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // On leaving with no client, the server has removed its socket path.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
}

TEST_F(Serve, AStaleSocketIsReplacedAndAnythingElseIsRefused) {
  // The run directory is made first so a leftover socket can be bound in it.
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0700), 0);
  {
    // Bound but never listened on, and closed at the end of the block, this leaves a stale socket
    // file that serve has to replace.
    base::UniqueFd old(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto left = start(100ms, settings());
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  // Once the client is in, nobody else can find the server.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  c.close();
  EXPECT_EQ(*left.get(), LeaveReason::client_gone);

  // A regular file at the path must be refused and left untouched, and the error must name the
  // path.
  qm::testing::write_file(socket, "precious", 0644);
  auto refused = serve(socket, 100ms, Helper(settings()), timing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr(socket));
  EXPECT_EQ(qm::testing::read_file(socket), "precious");
}

TEST_F(Serve, APeerOfAnotherUserIsClosedAndTheServerWaitsOn) {
  // Acting as another user needs root; elsewhere the test is skipped, not failed.
  if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  auto left = start(100ms, settings());
  // Waits up to 200 × 5 ms = 1 s for the socket to appear.
  for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(5ms);
  // Opened up for this test only, so that the other user can reach it at all.
  ASSERT_EQ(::chmod((tmp / "run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  // The child reports by exit code: 2 if it could not connect, 3 if any line came back, and 0 if
  // the server closed the connection silently.
  int code = qm::testing::run_as_nobody([&] {
    Client other;
    if (!other.connect(socket, 2s)) return 2;
    return other.line(3s).has_value() ? 3 : 0;  // closed without a word
  });
  EXPECT_EQ(code, 0);
  // The owner can still connect afterwards, so refusing the stranger did not end the server.
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  c.send("{\"cmd\":\"bye\"}\n");
  EXPECT_EQ(*left.get(), LeaveReason::asked_to_leave);
}

TEST_F(Serve, IdleLimitsFollowThePhaseAndPingRestartsTheClockButCancelDoesNot) {
  // A floor long enough that the test's own sleeps, however late on a busy machine, end well
  // inside it; what is told apart below is a floor after the ping (right) from a floor after the
  // cancel (wrong), seconds apart.
  timing.first_phase_floor = 8000ms;
  auto left = start(200ms, settings());
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  c.send(load_line(tmp / "data"));
  EXPECT_EQ(c.event().first, "ready");
  // After a load the first phase's floor holds, not the idle limit: a ping restarts it...
  std::this_thread::sleep_for(500ms);
  auto pinged = std::chrono::steady_clock::now();
  c.send("{\"cmd\":\"ping\"}\n");
  // ...and a cancel is no activity: the end still comes a floor after the ping.
  std::this_thread::sleep_for(4000ms);
  auto cancelled = std::chrono::steady_clock::now();
  c.send("{\"cmd\":\"cancel\",\"id\":5}\n");
  // The read waits a whole floor plus kEventually, enough to reach the floor counted from the
  // ping.
  auto bye = c.line(timing.first_phase_floor + qm::testing::kEventually);
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(bye, R"({"event":"bye","reason":"idle"})");
  // The 100 ms slack allows for the gap between sending the ping and taking its time stamp.
  EXPECT_GE(now - pinged, timing.first_phase_floor - 100ms);
  // Had the cancel restarted the clock, the end would be a whole floor after it.
  EXPECT_LT(now - cancelled, timing.first_phase_floor);
  EXPECT_EQ(*left.get(), LeaveReason::idle);

  // After a transcription only the idle limit itself, well short of the first phase's floor.
  auto again = start(200ms, settings());
  Client d;
  ASSERT_TRUE(d.connect(socket));
  EXPECT_EQ(d.event().first, "hello");
  d.send(load_line(tmp / "data"));
  EXPECT_EQ(d.event().first, "ready");
  d.send(transcribe_line(1, clip));
  EXPECT_EQ(d.event().first, "result");
  auto answered = std::chrono::steady_clock::now();
  // The wait allows a whole floor, so an end that waited for the floor would fail the upper bound
  // below, not time out.
  EXPECT_EQ(d.event(timing.first_phase_floor + qm::testing::kEventually).first, "bye");
  auto waited = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, timing.first_phase_floor);
  EXPECT_EQ(*again.get(), LeaveReason::idle);
}

TEST_F(Serve, CancelEndsTheRunningOrQueuedTranscriptionOfItsIdOnly) {
  HelperSettings s = settings();
  // Each abort check of a pass waits a little, so that a pass lasts long enough to be cancelled.
  struct Slow : WhisperBinding {
    // Copies the parameters and swaps in an abort callback that sleeps 20 ms before calling the
    // original. The original callback and its data sit in `hold` on this frame, which lives until
    // the base call returns, so the pointer stays valid throughout.
    int full_with_state(whisper_context* ctx, whisper_state* state, const whisper_full_params& params,
                        const float* samples, int count) const override {
      whisper_full_params p = params;
      struct Hold {
        ggml_abort_callback check;
        void* data;
      } hold{params.abort_callback, params.abort_callback_user_data};
      // A lambda without captures converts to a plain function pointer, which the C callback slot
      // needs.
      p.abort_callback = [](void* d) {
        std::this_thread::sleep_for(20ms);
        auto* h = static_cast<Hold*>(d);
        return h->check(h->data);
      };
      p.abort_callback_user_data = &hold;
      return WhisperBinding::full_with_state(ctx, state, p, samples, count);
    }
  };
  // A shared pointer, so the loader lambda and every engine it loads use the same Slow binding.
  auto slow = std::make_shared<Slow>();
  s.loader = [slow](const std::string& path, const std::string& id, const DeviceInfo& device, std::int32_t threads,
                    const std::optional<std::string>& vad, Fault fault) {
    // Passes every argument through unchanged and adds only the Slow binding.
    return testing::engine_load_with(path, id, device, threads, vad, fault, {{}, slow});
  };
  // An idle limit of 5000 ms keeps the session from ending while the slow passes run.
  auto left = start(5000ms, s);
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  c.send(load_line(tmp / "data"));
  EXPECT_EQ(c.event().first, "ready");
  // 1 runs, 2 waits in the queue; a cancel for 2 arrives before 2 ever starts, one for 9 is no one's.
  c.send(transcribe_line(1, clip) + transcribe_line(2, clip) + "{\"cmd\":\"cancel\",\"id\":2}\n" +
         "{\"cmd\":\"cancel\",\"id\":9}\n");
  // 300 ms gives transcription 1 time to start, so its cancel stops a running pass at an abort
  // check.
  std::this_thread::sleep_for(300ms);
  c.send("{\"cmd\":\"cancel\",\"id\":1}\n");
  // The error for 1 is expected first, though the cancel for 2 was sent earlier. The cancel for 9
  // yields no non-progress event, since the next ones must be 1, 2 and a result.
  auto [first, one] = c.event();
  EXPECT_EQ(first, "error");
  EXPECT_EQ(one.find("id")->as_u64(), 1u);
  EXPECT_EQ(one.find("message")->as_string(), "cancelled");
  auto [second, two] = c.event();
  EXPECT_EQ(second, "error");
  EXPECT_EQ(two.find("id")->as_u64(), 2u);
  EXPECT_EQ(two.find("message")->as_string(), "cancelled");
  // The id is free again: a new transcription under it runs.
  c.send(transcribe_line(2, clip));
  // Sixty seconds here, because the slowed passes make this full transcription take long.
  EXPECT_EQ(c.event(60s).first, "result");
  c.close();
  EXPECT_EQ(*left.get(), LeaveReason::client_gone);
}

TEST_F(Serve, IdleCalibrationStartsAfterADictationAndGivesWayToARequest) {
  HelperSettings s = settings();
  s.idle_calibration = true;
  // A second, GPU device in the list gives the server something to calibrate.
  s.lister = [] {
    return std::vector<RawDevice>{{"CPU", "Test CPU", "cpu", 0, 0, 0, 0},
                                  {"Vulkan0", "Test GPU", "vulkan", 1, 8ull << 30, 8ull << 30, 1}};
  };
  s.loader = [](const std::string& path, const std::string& id, const DeviceInfo& device, std::int32_t /*threads*/,
                const std::optional<std::string>& vad, Fault fault) {
    // Every load uses one thread, whatever is asked. The line handed to engine_load_with goes with
    // a ready event whose device id is Vulkan0.
    return testing::engine_load_with(path, id, device, 1, vad, fault,
                                     {{"whisper_backend_init_gpu: using Vulkan0 backend"}, nullptr});
  };
  const std::string stand_in = tmp / "qm-stt", pid_file = tmp / "pid";
  qm::testing::write_stand_in(stand_in, tmp / "calls", "echo $$ > '" + pid_file + "'\nsleep 30\n");
  s.program = stand_in;
  LogCapture log;
  auto left = start(5000ms, s);
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  // Unlike load_line this sends no "device", leaving the choice to the server.
  c.send(R"({"cmd":"load","model_id":"tiny","model_path":")" + kEnglish + R"(","threads":1,"data_dir":")" +
         (tmp / "data") + "\"}\n");
  auto [word, ready] = c.event();
  ASSERT_EQ(word, "ready");
  EXPECT_EQ(ready.find("device")->find("id")->as_string(), "Vulkan0");
  c.send(transcribe_line(1, clip));
  ASSERT_EQ(c.event(60s).first, "result");
  auto answered = std::chrono::steady_clock::now();
  pid_t child = -1;
  // Polls every 20 ms. A pid file read before its number is written gives 0, which keeps the loop
  // going.
  while (child <= 0 && std::chrono::steady_clock::now() - answered < qm::testing::kEventually) {
    std::this_thread::sleep_for(20ms);
    if (::access(pid_file.c_str(), F_OK) == 0) child = std::atoi(qm::testing::read_file(pid_file).c_str());
  }
  ASSERT_GT(child, 0);
  // Calibration is expected to start only after a pause of at least 250 ms following the result.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 250ms);
  c.send("{\"cmd\":\"ping\"}\n");
  // A request, even a ping, must end the running calibration within kLateness.
  EXPECT_TRUE(qm::testing::wait_process_not_running(child, qm::testing::kLateness));
  c.send("{\"cmd\":\"bye\"}\n");
  EXPECT_EQ(c.event().first, "bye");
  EXPECT_EQ(*left.get(), LeaveReason::asked_to_leave);
  // No log line may come from the server's own log target during this run.
  for (const auto& l : log.lines()) EXPECT_NE(l.target, "qm_stt::server") << l.message;
}

TEST(WriteEvent, AClientThatStopsReadingIsGoneWithinTheBound) {
  int pair[2];
  // The peer end is kept open but never read, so the writer's send buffer fills up.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd keep(pair[1]);
  EventWriter w;
  w.fd.reset(pair[0]);
  // A 200 ms send timeout makes a blocked write fail instead of hanging.
  timeval limit{0, 200'000};
  ASSERT_EQ(::setsockopt(w.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  const std::string text(4000, 'x');
  auto started = std::chrono::steady_clock::now();
  // Up to 10000 notices of 4000 bytes, about 40 MB, stopping as soon as the writer marks the
  // client gone.
  for (int i = 0; i < 10'000 && !client_gone(w); ++i) write_event(w, Event(event::Notice{text}));
  EXPECT_TRUE(client_gone(w));
  EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness);
}

// --- The real program ------------------------------------------------------------------------

struct Ran {
  // -1 stays when the program could not be run at all.
  int code = -1;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = tmp / "clip.wav";
    auto bytes = builtin_test_clip();
    qm::testing::write_file(clip, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::vector<std::string> env() {
    // A fixed environment: HOME is the temporary directory, the device is forced to cpu and
    // auto-calibration is off.
    std::vector<std::string> e = {"HOME=" + tmp.path(), "PATH=/usr/bin:/bin", "QM_STT_DEVICE=cpu",
                                  "QM_GGML_DIR=" QM_GGML_CACHED_DIR, "QM_STT_AUTOCAL=0"};
    // A sanitizer build keeps its options in the child.
    if (const char* o = std::getenv("ASAN_OPTIONS")) e.push_back(std::string("ASAN_OPTIONS=") + o);
    return e;
  }
  Ran run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    base::RunSpec request;
    request.spawn.argv = {QM_STT_PROGRAM};
    request.spawn.argv.insert(request.spawn.argv.end(), args.begin(), args.end());
    request.spawn.env = env();
    // An extra entry takes the place of one with the same name.
    for (const auto& e : extra) {
      std::erase_if(*request.spawn.env, [&](const std::string& have) {
        // Names are compared up to the first '='. For example, "QM_GGML_DIR=/x" removes the
        // default QM_GGML_DIR entry before being appended.
        return have.substr(0, have.find('=')) == e.substr(0, e.find('='));
      });
      request.spawn.env->push_back(e);
    }
    request.deadline = base::Deadline::after(120s);
    auto r = base::run(request);
    EXPECT_TRUE(r.has_value());
    // A death by signal maps to 128 plus the signal, as a shell reports it: signal 9 gives 137.
    return r ? Ran{r->status.exited() ? r->status.code : 128 + r->status.signal, r->out, r->err} : Ran{};
  }
  base::Subprocess start_serve(const std::string& socket, const std::string& idle = "30",
                               const char* program = QM_STT_PROGRAM, std::vector<std::string> env_ = {}) {
    base::SpawnSpec plan;
    plan.argv = {program, "serve", "--socket", socket, "--idle-secs", idle};
    // An empty list means the default environment, so a caller cannot ask for a truly empty one.
    plan.env = env_.empty() ? env() : std::move(env_);
    plan.out = base::StdStream::pipe;
    plan.err = base::StdStream::pipe;
    auto p = base::Subprocess::spawn(plan);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  std::string finish(base::Subprocess& p, int& code) {
    // Reads stderr to its end, up to 1 MiB or 30 s, before waiting, so the text is whole when the
    // exit code is taken.
    auto err = base::read_all(p.stderr_fd().get(), 1 << 20, base::Deadline::after(30s));
    auto st = p.wait(base::Deadline::after(30s));
    code = st ? st->code : -1;
    // When reading fails, a text naming the error is returned instead, so string checks fail and
    // show why.
    return err ? *err : fmt::format("<stderr unread: {}>", err.error().text);
  }

  qm::testing::TempDir tmp;
  std::string clip;
};

TEST_F(Program, ASessionOverTheSocket) {
  const std::string socket = tmp / "stt.sock";
  auto p = start_serve(socket);
  Client c;
  ASSERT_TRUE(c.connect(socket));
  auto [hello, h] = c.event();
  ASSERT_EQ(hello, "hello");
  EXPECT_EQ(h.find("protocol")->as_u64(), 1u);
  EXPECT_EQ(h.find("pid")->as_u64(), static_cast<std::uint64_t>(p.pid()));
  EXPECT_EQ(h.find("version")->as_string(), "0.1.0");

  // Sends a blank line, a line of spaces ending in CRLF, and a cut-off JSON line. The first line
  // back must be a bad-request error with a null id.
  c.send("\n   \r\n{\"cmd\":\n");
  auto bad = c.line();
  ASSERT_TRUE(bad.has_value());
  EXPECT_THAT(*bad, StartsWith(R"({"event":"error","id":null,"message":"bad request: )"));

  c.send(load_line(tmp / "data"));
  auto [ready, r] = c.event(60s);
  ASSERT_EQ(ready, "ready") << proto::to_json(r);
  EXPECT_EQ(r.find("device")->find("id")->as_string(), "CPU");

  c.send(transcribe_line(4, clip));
  bool progressed = false;
  std::optional<std::string> l;
  while ((l = c.line(60s)) && l->starts_with(R"({"event":"progress")")) progressed = true;
  ASSERT_TRUE(l.has_value());
  EXPECT_THAT(*l, StartsWith(R"({"event":"result","id":4,)"));
  EXPECT_TRUE(progressed);

  // Nothing queued behind "bye" runs.
  c.send("{\"cmd\":\"bye\"}\n" + transcribe_line(5, clip));
  EXPECT_EQ(c.line(), R"({"event":"bye","reason":"asked to leave"})");
  // After bye the stream ends, or stays silent, for 5 s.
  EXPECT_EQ(c.line(5s), std::nullopt);
  int code = -1;
  EXPECT_THAT(finish(p, code), HasSubstr("qm-stt: leaving: asked to leave\n"));
  EXPECT_EQ(code, 0);
}

// Another user's open directory would let them move the socket away and answer in its place:
// serve refuses it before listening.
TEST_F(Program, ServeRefusesASocketInAnotherUsersDirectory) {
  // ASSERT instead of skip, so this test fails when not run as root.
  ASSERT_TRUE(qm::testing::running_as_root()) << "this test gives a directory to uid 65534 and needs root";
  const std::string theirs = tmp / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  // The directory belongs to uid 65534 and anyone may write to it.
  ASSERT_EQ(::chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  auto p = start_serve(theirs + "/stt.sock");
  int code = -1;
  std::string err = finish(p, code);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr(theirs + ": refusing a socket in a directory others may change"));
  // Refused before listening, so no socket file was ever made.
  EXPECT_NE(::access((theirs + "/stt.sock").c_str(), F_OK), 0);
}

TEST_F(Program, AClientThatGoesAwayEndsTheServerWithoutBye) {
  const std::string socket = tmp / "stt.sock";
  auto p = start_serve(socket);
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  c.close();
  int code = -1;
  std::string err = finish(p, code);
  EXPECT_EQ(err, "qm-stt: leaving: the shell disconnected\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Program, NobodyConnectsForFifteenSeconds) {
  const std::string socket = tmp / "stt.sock";
  auto started = std::chrono::steady_clock::now();
  // An idle limit of one second, far below the 15 s the program must wait.
  auto p = start_serve(socket, "1");
  struct stat st{};
  auto deadline = started + qm::testing::kEventually;
  while (::lstat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  int code = -1;
  // The wait is the floor of 15 s, not the idle second.
  auto err = base::read_all(p.stderr_fd().get(), 1 << 20, base::Deadline::after(60s));
  auto out = base::read_all(p.stdout_fd().get(), 1 << 20, base::Deadline::after(5s));
  auto status = p.wait(base::Deadline::after(10s));
  code = status ? status->code : -1;
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 15s);
  // The upper bound is 15 s plus kLateness.
  EXPECT_LT(took, 15s + qm::testing::kLateness);
  ASSERT_TRUE(err && out);
  EXPECT_EQ(*err, "qm-stt: leaving: nobody connected\n");
  EXPECT_EQ(*out, "");
  EXPECT_EQ(code, 0);
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
}

// The children of a process, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // A child forked by a worker thread is listed only under that thread's task, so every task is
  // read. If the process is gone, `ec` is set and the result is empty.
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream words(qm::testing::read_file(task.path() / "children"));
    // Each task's children file holds space-separated pids, read one at a time until the stream
    // fails.
    for (pid_t child = 0; words >> child;) out.push_back(child);
  }
  return out;
}

TEST_F(Program, IdleCalibrationRunsTheRealProgramAndGivesWayToARequest) {
  const std::string socket = tmp / "stt.sock";
  std::vector<std::string> e = env();
  // Dropping the forced device and the auto-calibration switch lets this program pick a device and
  // calibrate on its own.
  std::erase_if(e, [](const std::string& v) { return v.starts_with("QM_STT_DEVICE=") || v.starts_with("QM_STT_AUTOCAL="); });
  auto p = start_serve(socket, "30", QM_STT_PENDING_GPU, e);
  Client c;
  ASSERT_TRUE(c.connect(socket));
  EXPECT_EQ(c.event().first, "hello");
  c.send(R"({"cmd":"load","model_id":"tiny","model_path":")" + kEnglish + R"(","threads":1,"data_dir":")" +
         (tmp / "data") + "\"}\n");
  auto [word, ready] = c.event(60s);
  ASSERT_EQ(word, "ready") << proto::to_json(ready);
  EXPECT_EQ(ready.find("device")->find("id")->as_string(), "Vulkan0");
  c.send(transcribe_line(1, clip));
  ASSERT_EQ(c.event(60s).first, "result");
  auto answered = std::chrono::steady_clock::now();

  std::vector<pid_t> kids;
  // Polls every 10 ms for up to 20 s until the server has a child.
  while (kids.empty() && std::chrono::steady_clock::now() - answered < 20s) {
    std::this_thread::sleep_for(10ms);
    kids = children_of(p.pid());
  }
  ASSERT_EQ(kids.size(), 1u);
  // The result reached us a moment after the server sent it.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 3500ms);
  std::string cmdline;
  // /proc cmdline separates arguments with NUL bytes. Until exec, the fork still shows the
  // parent's command line.
  for (int i = 0; i < 100; ++i) {  // the fork turns into the program a moment later
    cmdline = qm::testing::read_file(fmt::format("/proc/{}/cmdline", kids[0]));
    if (cmdline.starts_with(QM_STT_PROGRAM + std::string(1, '\0'))) break;
    std::this_thread::sleep_for(10ms);
  }
  // The calibration child must be this program run with "probe --calibrate".
  EXPECT_THAT(cmdline, StartsWith(QM_STT_PROGRAM + std::string(1, '\0') + "probe" + '\0' + "--calibrate" + '\0'));

  // Timing the CPU takes this program far longer than the test; the request ends it at once.
  c.send("{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(qm::testing::wait_process_not_running(kids[0], qm::testing::kLateness));
  c.send("{\"cmd\":\"bye\"}\n");
  EXPECT_EQ(c.event().first, "bye");
  int code = -1;
  EXPECT_EQ(finish(p, code), "qm-stt: leaving: asked to leave\n");
  EXPECT_EQ(code, 0);
}

TEST_F(Program, CommandLine) {
  auto plain = run({});
  // With no arguments, the usage text goes to stdout with code 0. An unknown command gets code 2
  // and an error, a blank line and the usage on stderr.
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, kUsage);

  auto frob = run({"frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_EQ(frob.err, "qm-stt: unknown command \"frob\"\n\n" + std::string(kUsage) + "\n");
  EXPECT_EQ(frob.out, "");

  // An option given without its value counts as absent and gets code 2.
  auto no_socket = run({"serve", "--socket"});
  EXPECT_EQ(no_socket.code, 2);
  EXPECT_EQ(no_socket.err, "qm-stt serve: --socket PATH is required\n");

  auto no_wav = run({"transcribe", "--model", kEnglish, "--wav"});
  EXPECT_EQ(no_wav.code, 2);
  EXPECT_EQ(no_wav.err, "qm-stt transcribe: --wav FILE is required\n");

  EXPECT_EQ(run({"-V"}).out, "qm-stt 0.1.0 (whisper.cpp 1.9.1)\n");

  // a, b, a; the run count in the human lines.
  const std::string b = tmp / "b.wav";
  qm::testing::write_file(b, qm::testing::read_file(clip));
  // Three runs over two files, with the count shown in each human line.
  auto three = run({"transcribe", "--model", kEnglish, "--threads", "1", "--wav", clip, "--wav", b, "--runs", "3"});
  EXPECT_EQ(three.code, 0) << three.err;
  EXPECT_THAT(three.out, HasSubstr("run 3/3: "));
  EXPECT_THAT(three.out, StartsWith("loaded tiny-random.en on CPU \u00b7 "));
  // Both "0" and "x" for --runs still give a single run.
  for (const char* runs : {"0", "x"}) {
    auto one = run({"transcribe", "--model", kEnglish, "--threads", "1", "--wav", clip, "--runs", runs});
    EXPECT_THAT(one.out, HasSubstr("run 1/1: ")) << runs;
  }

  // --json anywhere: one document; the model id from the file name.
  const std::string small = tmp / "ggml-small.en.bin";
  // A symlink named like a small model but pointing at the tiny one. The id comes from the name,
  // while the contents stay tiny.
  ASSERT_EQ(::symlink(kEnglish.c_str(), small.c_str()), 0);
  auto json = run({"transcribe", "--json", "--model", small, "--threads", "1", "--wav", clip, "--wav", b, "--runs", "2"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto doc = proto::json_value_from_str(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  EXPECT_TRUE(json.out.ends_with("}\n"));
  EXPECT_EQ(doc->find("ready")->find("model_id")->as_string(), "small.en");
  ASSERT_EQ(doc->find("runs")->as_array().size(), 2u);
  EXPECT_TRUE(doc->find("runs")->as_array()[0].find("text")->is_string());
  // Runs are numbered from 1, so the second run has id 2.
  EXPECT_EQ(doc->find("runs")->as_array()[1].find("id")->as_u64(), 2u);

  // A model whisper.cpp cannot run without aborting is refused with its error; so is any load
  // when no CPU plug-in loaded.
  auto f32 = run({"transcribe", "--model", model("ggml-tiny-random-f32.en.bin"), "--wav", clip});
  EXPECT_EQ(f32.code, 1);
  EXPECT_THAT(f32.err, StartsWith("qm-stt transcribe: "));
  // A plug-in directory whose cpu subdirectory is empty, so no CPU back end can load.
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "empty/cpu").c_str(), 0700), 0);
  auto bare = run({"transcribe", "--model", kEnglish, "--wav", clip}, {"QM_GGML_DIR=" + (tmp / "empty")});
  EXPECT_EQ(bare.code, 1);
  EXPECT_THAT(bare.err, HasSubstr("qm-stt transcribe: loading the model failed: no CPU back end of ggml is loaded"));
}

TEST(CommandLine, DataDirectoryAndModelId) {
  qm::testing::EnvGuard env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "relative/home");
  // XDG_DATA_HOME is unset and HOME is relative, so the fallback lies under /tmp and is keyed by
  // uid. A --data-dir given without a value is ignored.
  EXPECT_EQ(resolve_data_dir({"--json"}), fmt::format("/tmp/quellmark-{}-home/.local/share/quellmark", ::getuid()));
  EXPECT_EQ(resolve_data_dir({"--data-dir"}), fmt::format("/tmp/quellmark-{}-home/.local/share/quellmark", ::getuid()));
  // An explicit --data-dir wins, wherever it stands among the arguments.
  EXPECT_EQ(resolve_data_dir({"--model", "m", "--data-dir", "/d"}), "/d");
  env.set("XDG_DATA_HOME", "/xdg");
  // A set XDG_DATA_HOME gives its own path plus "quellmark".
  EXPECT_EQ(resolve_data_dir({}), "/xdg/quellmark");

  struct Case {
    const char* path;
    const char* id;
  } cases[] = {{"/m/ggml-small.en.bin", "small.en"}, {"ggml-large-v3.bin", "large-v3"},
               {"ggml-ggml-x.bin.bin", "x"}, {"plain", "plain"}};
  // Each path must yield exactly its listed id.
  for (const auto& c : cases) EXPECT_EQ(derive_model_id(c.path), c.id);
}

TEST(CommandLine, HumanProbeReport) {
  ProbeReport r;
  r.fingerprint = "0123456789abcdef";
  // Only the "note:" part appears in the text, on its own indented line under the machine line.
  r.fingerprint_parts = {"kernel:6.1", "note: the saved GPU verdict was dropped because now kernel:6.1"};
  r.devices = {{"CPU", "Test CPU", "cpu", DeviceKind::cpu, 0, 0, std::nullopt}};
  r.ignored = {"llvmpipe (LLVM) is a software renderer, the CPU in disguise"};
  // From the expected text: 4 cores and 8 threads, 16384 MB shown as 16 GB, an unknown plug-in as
  // "?", and the true flag as "(AVX2)".
  r.cpu = {"Test CPU", 4, 8, 16384, std::nullopt, true};
  r.plugin_dir = "/p";
  r.plugins_loaded = {"CPU"};
  // Times are in milliseconds: 1234 is shown as "1.23 s" and 2500 as "2.50 s". A failure text
  // replaces the time with FAILED.
  r.calibration = {{"CPU", "Test CPU", DeviceKind::cpu, 1234, 2500, "tiny", std::nullopt},
                   {"Vulkan0", "Test GPU", DeviceKind::gpu, 0, 0, "tiny", "it broke"}};
  r.bad = {{"Vulkan0", "Test GPU", "it broke"}};
  r.verdict = {"CPU", "the GPU failed"};
  r.pending = "time it";
  // With only a CPU device the GPU line reads "none usable". Because from_cache is false, the
  // machine line says "not cached yet".
  EXPECT_EQ(human_probe_report(r, "tiny"),
            "qm-stt 0.1.0 \u00b7 whisper.cpp 1.9.1 \u00b7 plug-ins in /p\n"
            "CPU      Test CPU \u00b7 4 cores (8 threads) \u00b7 16 GB RAM \u00b7 plug-in ? (AVX2)\n"
            "GPUs     none usable\n"
            "not used llvmpipe (LLVM) is a software renderer, the CPU in disguise\n"
            "plug-ins loaded: CPU   (no Vulkan loader on this machine)\n"
            "timings of the 3 s test clip with tiny:\n"
            "  CPU       Test CPU                                 1.23 s   (first run 2.50 s)\n"
            "  Vulkan0   Test GPU                                 FAILED: it broke\n"
            "marked bad: Vulkan0 (Test GPU): it broke\n"
            "verdict  CPU \u2014 the GPU failed\n"
            "machine  0123456789abcdef (not cached yet)\n"
            "         note: the saved GPU verdict was dropped because now kernel:6.1\n"
            "pending  time it\n");
  // An integrated GPU with 100 MB free of 200 MB now fills the GPU line. With no model name, the
  // timings heading drops "with tiny".
  r.devices.push_back({"Vulkan0", "Test GPU", "vulkan", DeviceKind::igpu, 100, 200, 0});
  r.from_cache = true;
  std::string shown = human_probe_report(r, std::nullopt);
  EXPECT_THAT(shown, HasSubstr("\nGPU      Test GPU \u00b7 vulkan integrated \u00b7 100 MB free of 200 MB (ggml id Vulkan0, "
                               "ordinal 0)\n"));
  EXPECT_THAT(shown, ::testing::Not(HasSubstr("none usable")));
  EXPECT_THAT(shown, HasSubstr("timings of the 3 s test clip:\n"));
  // With from_cache set, the verdict is said to come from gpu-probe.json.
  EXPECT_THAT(shown, HasSubstr("(verdict from gpu-probe.json)"));
}

}  // namespace
}  // namespace qm::stt
