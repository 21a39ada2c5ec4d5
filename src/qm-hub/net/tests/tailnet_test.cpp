// The tailnet publisher against a stand-in `tailscale` run as a child process.
#include "qm-hub/net/tailnet.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "stand_in.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Every JSON case must parse. Trailing dots come off the DNS name, and a name that is empty or
// only dots counts as absent. A missing or non-text BackendState reads as "Unknown". A login is
// taken only when Self.UserID is a number whose decimal text is a key of User holding a text
// LoginName, so a text id, a missing key, a non-text login or a negative id all give none. A
// top-level array still parses, with every field left at its default.
TEST(ParseTailscaleStatus, Table) {
  struct Case {
    std::string json;
    TailnetStatus expect;
  };
  // Fields in order: backend state, DNS name, login.
  auto status = [](std::string state, std::optional<std::string> name, std::optional<std::string> login) {
    return TailnetStatus{std::move(state), std::move(name), std::move(login)};
  };
  const Case cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net.","UserID":17},
          "User":{"17":{"LoginName":"owner@example.org"},"18":{"LoginName":"other@example.org"}}})",
       status("Running", "box.tail0.ts.net", "owner@example.org")},
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail0.ts.net..."}})",
       status("Running", "box.tail0.ts.net", std::nullopt)},
      {R"({"BackendState":"Running","Self":{"DNSName":"..."}})", status("Running", std::nullopt, std::nullopt)},
      {R"({"BackendState":"Stopped","Self":{"DNSName":""}})", status("Stopped", std::nullopt, std::nullopt)},
      {R"({"Self":{"DNSName":"box"}})", status("Unknown", "box", std::nullopt)},
      {R"({"BackendState":7,"Self":{"DNSName":7}})", status("Unknown", std::nullopt, std::nullopt)},
      // A UserID as text, a map without that id, a login that is not text, a negative id.
      {R"({"BackendState":"Running","Self":{"UserID":"17"},"User":{"17":{"LoginName":"a@b"}}})",
       status("Running", std::nullopt, std::nullopt)},
      {R"({"Self":{"UserID":17},"User":{"18":{"LoginName":"a@b"}}})", status("Unknown", std::nullopt, std::nullopt)},
      {R"({"Self":{"UserID":17},"User":{"17":{"LoginName":["a@b"]}}})", status("Unknown", std::nullopt, std::nullopt)},
      {R"({"Self":{"UserID":-17},"User":{"-17":{"LoginName":"a@b"}}})", status("Unknown", std::nullopt, std::nullopt)},
      {"[1,2]", status("Unknown", std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_tailscale_status(c.json);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expect);
  }
  // Only text that is not exactly one complete JSON value fails. Here that is empty text, garbage,
  // a cut-off object and two objects in a row, and each error carries the same fixed prefix.
  for (std::string_view bad : {"", "not json", "{\"BackendState\":\"Running\"", "{} {}"}) {
    auto got = parse_tailscale_status(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error(), StartsWith("tailscale's status is not JSON: ")) << bad;
  }
}

// Points QM_TAILSCALE_BIN at a script in a temporary directory. write_stand_in is handed the calls
// file, which last_call reads as one line per call, so each test can check the arguments the code
// under test passed.
class Tailscale : public ::testing::Test {
 protected:
  void SetUp() override { env.set("QM_TAILSCALE_BIN", program); }
  void stand_in(const std::string& body) { qm::testing::write_stand_in(program, calls, body); }
  // Drops the final newline, then keeps the text after the last remaining one, so "a\nb\n" gives
  // "b". A single line is returned whole because npos plus one is zero.
  std::string last_call() {
    std::string all = qm::testing::read_file(calls);
    all.pop_back();
    return all.substr(all.rfind('\n') + 1);
  }

  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  // Members initialise in declaration order, so dir exists before program and calls are built from
  // it.
  std::string program = dir / "tailscale-stand-in";
  std::string calls = dir / "calls";
};

// Each case rewrites the script, runs status or publish, and folds the result into one string:
// "ok:" plus the value, or the error text. The cases show several rules. A CRLF after the JSON is
// accepted. A failing exit joins stdout and stderr with a newline. A death by signal gives an
// empty reason. A successful serve yields an https URL built from the DNS name. Bytes that are not
// text count as no output. Output past the cap is drained, so the program still ends.
TEST_F(Tailscale, StatusAndPublishThroughTheProgram) {
  const TailnetStatus named{"Running", "box.tail0.ts.net", std::nullopt};
  struct Case {
    std::string body;
    bool publish;  // else status
    std::string expect;  // "ok:" and the result, or the error
  } cases[] = {
      {"printf '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"box.tail0.ts.net.\"}}\\r\\n'\n", false,
       "ok:Running box.tail0.ts.net"},
      {"echo 'not json'\n", false, "tailscale's status is not JSON: "},
      {"echo out; echo 'logged out' >&2; exit 1\n", false, "tailscale status failed: out\nlogged out"},
      {"echo 'serve config denied' >&2; exit 1\n", true, "tailscale serve failed: serve config denied"},
      {"kill -TERM $$\n", true, "tailscale serve failed: "},
      {"echo ok\n", true, "ok:https://box.tail0.ts.net"},
      // Output that is not text counts as none.
      {"printf '\\377'; printf '\\376' >&2; exit 3\n", true, "tailscale serve failed: "},
      // Far more than 1 MiB: the rest is drained and dropped, so the program ends and the cut
      // text is no longer JSON.
      {"printf '{\"BackendState\":\"'; head -c 2097152 /dev/zero | tr '\\0' 'x'; printf '\"}'\n", false,
       "tailscale's status is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in(c.body);
    std::string got;
    if (c.publish) {
      // Publish must always run serve in the background on 443, pointing at loopback HTTP on the
      // given port.
      auto r = tailnet_publish(7425, named);
      got = r ? "ok:" + *r : r.error();
      EXPECT_EQ(last_call(), "serve --bg --https=443 http://127.0.0.1:7425");
    } else {
      auto r = tailnet_status();
      // "-" marks an absent DNS name in the folded string.
      got = r ? "ok:" + r->backend_state + " " + r->dns_name.value_or("-") : r.error();
      EXPECT_EQ(last_call(), "status --json");
    }
    // Parse errors carry parser detail after the prefix, so only the prefix is compared.
    if (c.expect.starts_with("tailscale's status is not JSON: ")) {
      EXPECT_THAT(got, StartsWith(c.expect));
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

// With 1000 bytes of output and a failing exit, the status error keeps 199 characters plus an
// ellipsis. The serve error keeps 299 plus an ellipsis, so the two messages are cut at different
// lengths.
TEST_F(Tailscale, LongOutputIsCutInTheMessages) {
  stand_in("head -c 1000 /dev/zero | tr '\\0' 'x'; exit 1\n");
  auto status = tailnet_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "tailscale status failed: " + std::string(199, 'x') + "\u2026");
  auto published = tailnet_publish(1, TailnetStatus{"Running", "b", std::nullopt});
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), "tailscale serve failed: " + std::string(299, 'x') + "\u2026");
}

// Publishing without a DNS name fails before any program runs, which the calls file proves by
// never being created. Unpublish then runs the off command and reports nothing, even though the
// script fails.
TEST_F(Tailscale, NoNameNoRunAndUnpublishIgnoresEverything) {
  stand_in("exit 0\n");
  auto published = tailnet_publish(7425, TailnetStatus{});
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), "this machine has no tailnet name");
  EXPECT_NE(::access(calls.c_str(), F_OK), 0);

  stand_in("echo failed >&2; exit 1\n");
  tailnet_unpublish();
  EXPECT_EQ(last_call(), "serve --https=443 off");
}

// The spawn error is the same whether the path comes from QM_TAILSCALE_BIN or from a PATH search
// of a directory that holds no such program. It carries the OS error text and code 2.
TEST_F(Tailscale, AProgramThatCannotStart) {
  env.set("QM_TAILSCALE_BIN", dir / "missing");
  auto status = tailnet_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "tailscale: No such file or directory (os error 2)");

  env.set("QM_TAILSCALE_BIN", std::nullopt);
  env.set("PATH", dir.path());
  status = tailnet_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "tailscale: No such file or directory (os error 2)");
}

// The script starts a background sleeper, writes its pid to a file, then sleeps itself. Status
// must give up no sooner than 20 seconds and within kLateness after that. The recorded grandchild
// must be gone too, so the timeout ends the script's background descendants, not only the direct
// child.
TEST_F(Tailscale, ASleeperIsEndedAfterTwentySeconds) {
  stand_in(std::string("sleep 30 &\necho $! > '") + dir / "grandchild" + "'\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto status = tailnet_status();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "tailscale did not answer");
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 20s + qm::testing::kLateness);
  EXPECT_TRUE(qm::testing::wait_process_not_running(std::stoi(qm::testing::read_file(dir / "grandchild")), qm::testing::kLateness));
}

}  // namespace
}  // namespace qm::hub
