/*
 * Tests the curl transport. curl_config must build the expected argument list and standard-input
 * configuration. call_api and run_curl are run end to end against FakeMessagesApi, a curl shim
 * first on PATH, or no server at all. The Transport fixture points XDG_RUNTIME_DIR at a temporary
 * home, makes a private request folder there for each test and removes it afterwards. Cases cover
 * which statuses are retried and how often, pauses between attempts, curl outputs with no usable
 * answer, bounds on answer size and value count, and where private_request_dir puts its folders.
 */
#include "qm-agent/curl_transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "agent_test_util.hpp"
#include "fake_messages_api.hpp"
#include "scoped_env.hpp"

namespace qm::agent {
namespace {

using namespace std::chrono_literals;
using proto::Object;
using proto::Value;
using qm::testing::FakeAnswer;
using qm::testing::FakeMessagesApi;
using qm::testing::TempDir;

// Three zero pauses, one per gap between the four attempts seen below, so retry tests run at full
// speed.
constexpr RetryPauses kNoPause{0ms, 0ms, 0ms};

// Has the six keys in the order FakeMessagesApi::check expects, so requests carrying it add no
// problems.
Value small_body() {
  return Object{{"model", "m"}, {"max_tokens", 5},  {"system", "s"},
                {"tools", Value::Array{}}, {"messages", Value::Array{}}, {"output_config", Object{{"effort", "low"}}}};
}

// One or several trailing slashes on the base are dropped before /v1/messages is appended. The key
// and the other headers go only into config, which curl reads from standard input through --config
// -, and the body comes from the file named after @. --write-out appends a newline and the HTTP
// status after the body.
TEST(CurlConfig, ElevenArgumentsAndTheKeyOnlyInTheConfiguration) {
  for (std::string base : {"https://api.example.com", "https://api.example.com/", "https://api.example.com///"}) {
    CurlCall call = curl_config(base, "k", "/run/x/body.json", false);
    std::vector<std::string> want{"--silent",      "--show-error",       "--max-time", "600",
                                  "--config",      "-",                  "--data-binary", "@/run/x/body.json",
                                  "--write-out",   "\n%{http_code}",     "https://api.example.com/v1/messages"};
    EXPECT_EQ(call.args, want) << base;
    EXPECT_EQ(call.config,
              "header = \"x-api-key: k\"\n"
              "header = \"anthropic-version: 2023-06-01\"\n"
              "header = \"content-type: application/json\"\n"
              "header = \"user-agent: qm-agent\"\n");
  }
  // With the fallbacks flag, the beta header is appended as the last line of the configuration.
  CurlCall with_beta = curl_config("http://127.0.0.1:1", "k", "/b", true);
  EXPECT_TRUE(with_beta.config.ends_with("header = \"anthropic-beta: server-side-fallback-2026-07-01\"\n"));
  // Backslashes and double quotes are escaped, so the input backslash-quote becomes three
  // backslashes and a quote inside the quoted header value.
  EXPECT_EQ(quote_curl_value(R"(x: a\"b)"), R"(header = "x: a\\\"b")");
}

class Transport : public ::testing::Test {
 protected:
  // private_request_dir reads XDG_RUNTIME_DIR, so the request folder is made inside the temporary
  // home.
  void SetUp() override {
    env.set("XDG_RUNTIME_DIR", home.path());
    auto made = private_request_dir();
    ASSERT_TRUE(made) << made.error();
    dir = *made;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stand-in curl first on PATH.
  testing::CurlShim shim_on_path() {
    // Putting the shim folder before the inherited PATH makes curl resolve to the shim.
    std::filesystem::create_directory(home / "shim");
    env.set("PATH", home / "shim" + ":" + std::getenv("PATH"));
    return testing::CurlShim(home / "shim");
  }
  // Uses the fake's default key test-key, so the key check passes.
  ApiOutcome call(const FakeMessagesApi& api, bool fallbacks = false, const RetryPauses& pauses = kNoPause) {
    return call_api(dir, api.base_url(), "test-key", proto::to_json(small_body()), fallbacks, pauses);
  }
  TempDir home;
  qm::testing::EnvGuard env;
  std::string dir;
};

// Two answers are scripted for two calls. The second call's base ends in a slash, and the path
// check in problems() shows it was still sent to /v1/messages. requests[0].json equal to
// small_body shows the body arrived unchanged.
TEST_F(Transport, RealCurlCarriesHeadersAndBodyAndReadsTheAnswer) {
  FakeMessagesApi api;
  api.answer(FakeAnswer::message({qm::testing::text_block("hi")}, "end_turn"));
  api.answer(FakeAnswer::message({qm::testing::text_block("again")}, "end_turn"));
  ApiOutcome first = call(api);
  ASSERT_TRUE(std::holds_alternative<Answer>(first));
  EXPECT_EQ(std::get<Answer>(first).status, 200);
  EXPECT_EQ(std::get<Answer>(first).body.find("stop_reason")->as_string(), "end_turn");
  // The trailing slash of the address is dropped; the beta header follows the fallback flag.
  Value with_fallbacks = small_body();
  with_fallbacks.as_object().insert_or_assign("fallbacks", "default");
  ASSERT_TRUE(std::holds_alternative<Answer>(
      call_api(dir, api.base_url() + "/", "test-key", proto::to_json(with_fallbacks), true, kNoPause)));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json, small_body());
  EXPECT_EQ(requests[0].headers.count("anthropic-beta"), 0u);
  EXPECT_EQ(requests[1].headers["anthropic-beta"], "server-side-fallback-2026-07-01");
  EXPECT_TRUE(api.problems().empty()) << api.problems().front();
}

// Each case runs a fresh server with its own script. 400, 401 and 404 get one attempt; 529, 429,
// 500, 503 and a non-JSON 502 are retried, four attempts at most. Case four succeeds on its third
// attempt. Case five spends all four on errors and reports the last one, 429 with message d, so
// its fifth answer is never requested.
TEST_F(Transport, SortsAndRetriesByStatus) {
  struct Case {
    std::vector<FakeAnswer> answers;
    std::size_t attempts;
    int status;  // 0: Unreachable
    std::string text;
  };
  Case cases[] = {
      {{FakeAnswer::error(400, "bad")}, 1, 400, "bad"},
      {{FakeAnswer::error(401, "who")}, 1, 401, "who"},
      {{FakeAnswer::json(Object{{"type", "error"}}, 404)}, 1, 404, ""},
      {{FakeAnswer::error(529, "busy"), FakeAnswer::error(429, "slow"), FakeAnswer::message({}, "end_turn")}, 3, 200, ""},
      {{FakeAnswer::error(500, "a"), FakeAnswer::error(503, "b"), FakeAnswer::error(529, "c"), FakeAnswer::error(429, "d"),
        FakeAnswer::message({}, "end_turn")},
       4, 429, "d"},
      {{FakeAnswer::raw(502, "<html><body>bad gateway</body></html>"), FakeAnswer::message({}, "end_turn")}, 2, 200, ""},
  };
  for (const Case& c : cases) {
    FakeMessagesApi api;
    for (const auto& a : c.answers) api.answer(a);
    ApiOutcome got = call(api);
    EXPECT_EQ(api.requests().size(), c.attempts) << c.status;
    if (c.status >= 200 && c.status < 300) {
      EXPECT_TRUE(std::holds_alternative<Answer>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(got)) << c.status;
      EXPECT_EQ(std::get<HttpError>(got).status, c.status);
      // A 404 body without an error member gives an empty message.
      EXPECT_EQ(std::get<HttpError>(got).message, c.text);
    }
  }
}

TEST_F(Transport, PausesBetweenAttemptsAndNoneAtZero) {
  FakeMessagesApi api;
  for (int i = 0; i < 8; ++i) api.answer(FakeAnswer::raw(502, "<html>down</html>"));
  auto started = std::chrono::steady_clock::now();
  ApiOutcome got = call(api, false, kNoPause);
  auto quick = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<Unreachable>(got));
  // Giving up on a non-JSON answer quotes the status and the body.
  EXPECT_EQ(std::get<Unreachable>(got).text, "the answer is not JSON (status 502): <html>down</html>");
  EXPECT_EQ(api.requests().size(), 4u);
  // Pauses long enough that the four quick attempts, however slow a busy machine makes them,
  // stay shorter than the paused ones.
  started = std::chrono::steady_clock::now();
  call(api, false, RetryPauses{1000ms, 1500ms, 2000ms});
  auto paused = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(api.requests().size(), 8u);
  EXPECT_GE(paused, 4500ms);
  EXPECT_LT(quick, paused);
}

TEST_F(Transport, NothingListeningIsUnreachableWithCurlsOwnText) {
  int port;
  {
    // The server is destroyed at the end of this block, so its port is closed and curl's
    // connection fails with exit code 7.
    FakeMessagesApi gone;
    port = gone.port();
  }
  ApiOutcome got = call_api(dir, "http://127.0.0.1:" + std::to_string(port), "k", proto::to_json(small_body()), false, kNoPause);
  ASSERT_TRUE(std::holds_alternative<Unreachable>(got));
  EXPECT_NE(std::get<Unreachable>(got).text.find("curl: (7)"), std::string::npos) << std::get<Unreachable>(got).text;
}

// The shim records what the curl process received: the key must appear in neither the argument
// record nor the command line, yet must start the standard input. The shim's mode record must read
// 600 700.
TEST_F(Transport, TheShimSeesTheKeyOnlyOnStandardInputAndAPrivateBodyFile) {
  FakeMessagesApi api("k");
  api.answer(FakeAnswer::message({}, "end_turn"));
  auto shim = shim_on_path();
  ApiOutcome got = call_api(dir, api.base_url(), "k", proto::to_json(small_body()), false, kNoPause);
  ASSERT_TRUE(std::holds_alternative<Answer>(got));
  ASSERT_EQ(shim.calls(), 1);
  auto args = testing::read_lines(shim.file("args", 1));
  EXPECT_EQ(args.size(), 11u + 1);  // the --write-out value holds a line feed of its own
  for (const std::string& record : {shim.file("args", 1), shim.file("cmdline", 1)})
    EXPECT_EQ(qm::testing::read_file(record).find("x-api-key"), std::string::npos) << record;
  EXPECT_TRUE(qm::testing::read_file(shim.file("stdin", 1)).starts_with("header = \"x-api-key: k\"\n"));
  EXPECT_EQ(qm::testing::read_file(shim.file("mode", 1)), "600 700 ");
  // The body file is gone after the attempt; the folder stays for the run.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(api.problems().empty());
}

// Each case scripts the shim's stdout, stderr and exit code for the four attempts of one call. n
// keeps the running call number, since the shim counts calls across cases.
TEST_F(Transport, CurlOutputsThatAreNoAnswer) {
  auto shim = shim_on_path();
  struct Case {
    std::string out, err;
    int exit;
    std::size_t attempts;
    std::string unreachable;  // empty: an HttpError with status 529
  } cases[] = {
      {"{}", "", 0, 4, "curl gave no status"},
      {"{}\nabc", "", 0, 4, "curl gave no status"},
      {"{\"error\":{\"message\":\"overloaded\"}}\n529", "", 0, 4, ""},
      {"<!DOCTYPE html>" + std::string(300, 'x') + "\n502", "", 0, 4,
       "the answer is not JSON (status 502): <!DOCTYPE html>" + std::string(185, 'x')},
      {"", "curl: (6) Could not resolve host: nowhere\n", 6, 4, "curl: (6) Could not resolve host: nowhere"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.attempts; ++i) shim.script(n + 1 + static_cast<int>(i), c.out, c.err, c.exit);
    ApiOutcome got = call_api(dir, "http://127.0.0.1:9", "k", proto::to_json(small_body()), false, kNoPause);
    n += static_cast<int>(c.attempts);
    EXPECT_EQ(shim.calls(), n) << c.out;
    if (c.unreachable.empty()) {
      ASSERT_TRUE(std::holds_alternative<HttpError>(got)) << c.out;
      EXPECT_EQ(std::get<HttpError>(got).status, 529);
      EXPECT_EQ(std::get<HttpError>(got).message, "overloaded");
    } else {
      ASSERT_TRUE(std::holds_alternative<Unreachable>(got)) << c.out;
      EXPECT_EQ(std::get<Unreachable>(got).text, c.unreachable);
    }
  }
}

// An answer of millions of small numbers would grow about twenty-fold when parsed. Too long a
// text or too many values is refused with a clear error, and the reading costs a bounded amount of
// memory however big the answer (measured in a child, so earlier tests' memory does not count).
TEST_F(Transport, AnAnswerTooLargeOrTooManyValuesIsRefusedWithinBoundedMemory) {
  // Builds an object whose content array holds count ones at two bytes each, so the text size
  // grows with count.
  auto numbers = [](std::size_t count) {
    std::string text = "{\"content\":[";
    text.reserve(count * 2 + 16);
    for (std::size_t i = 0; i < count; ++i) text += i ? ",1" : "1";
    return text + "]}";
  };
  struct Case {
    const char* what;
    std::size_t numbers;
    std::string refusal;  // empty: read
  } cases[] = {
      {"62 MiB of small numbers", 32u << 20, "the answer is larger than 16 MiB; refused"},
      {"8 MiB of small numbers", 4u << 20,
       "the answer holds more than 1048576 JSON values (status 200); refused"},
      {"just under both bounds", (1u << 20) - 3, ""},
  };
  for (const auto& c : cases) {
    FakeMessagesApi api;
    api.answer(FakeAnswer::raw(200, numbers(c.numbers), "application/json"));
    // The growth is written to a file because the child can pass back only its exit code.
    const std::string figure = home / "grew-kib";
    int code = qm::testing::run_in_child([&] {
      // VmRSS before and the peak VmHWM after give how much the call made memory grow.
      const std::uint64_t before = qm::testing::own_memory_kib("VmRSS");
      ApiOutcome got = run_curl(dir, api.base_url(), "test-key", proto::to_json(small_body()), false);
      const std::uint64_t grew = qm::testing::own_memory_kib("VmHWM") - before;
      qm::testing::write_file(figure, std::to_string(grew));
      if (c.refusal.empty()) {
        const auto* answer = std::get_if<Answer>(&got);
        // Exit codes 2, 3 and 4 tell the parent which check failed.
        if (!answer || answer->body.find("content")->as_array().size() != c.numbers) return 2;
      } else {
        const auto* refused = std::get_if<Unreachable>(&got);
        if (!refused || refused->text != c.refusal) return 3;
      }
      // Well within a small multiple of the 16 MiB bound, sanitizer overhead included (before the
      // bound, the first case peaked at 1.4 GiB).
      return grew < (256u << 10) ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << c.what << ": grew by " << qm::testing::read_file(figure) << " KiB";
  }
}

TEST_F(Transport, NoCurlOnPath) {
  // A PATH holding only the empty home folder leaves no curl to start, which is reported with the
  // OS error and a hint.
  env.set("PATH", home.path());
  ApiOutcome got = call_api(dir, "http://127.0.0.1:9", "k", proto::to_json(small_body()), false, kNoPause);
  ASSERT_TRUE(std::holds_alternative<Unreachable>(got));
  EXPECT_EQ(std::get<Unreachable>(got).text,
            "cannot run curl: No such file or directory (os error 2). Is curl installed?");
}

// Two calls give distinct folders named qm-agent-<pid>-... in XDG_RUNTIME_DIR with mode 0700. A
// missing runtime folder falls back to TMPDIR, and an empty TMPDIR falls back to /tmp. A TMPDIR
// naming a missing folder is an error, not a further fallback.
TEST(PrivateRequestDir, FreshPrivateFolderInTheRuntimeDirElseTmpdir) {
  TempDir runtime, tmp;
  qm::testing::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.path());
  env.set("TMPDIR", tmp.path());
  auto a = private_request_dir();
  auto b = private_request_dir();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(runtime.path() + "/qm-agent-" + std::to_string(::getpid()) + "-")) << *a;
  EXPECT_EQ(qm::testing::file_mode(*a), 0700);
  env.set("XDG_RUNTIME_DIR", runtime / "missing");
  auto c = private_request_dir();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->starts_with(tmp.path() + "/qm-agent-")) << *c;
  env.set("TMPDIR", "");
  auto e = private_request_dir();
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->starts_with("/tmp/qm-agent-")) << *e;
  ::rmdir(e->c_str());
  env.set("TMPDIR", tmp / "missing");
  auto d = private_request_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm::agent
