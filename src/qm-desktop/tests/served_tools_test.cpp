// The catalogue as the MCP server offers it: the tools/list reply byte for byte against the
// golden list, and which part carries out a call of each kind of name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app.hpp"
#include "golden_tools.hpp"
#include "qm-desktop/served_tools.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

using qm::testing::FakeApp;
using qm::testing::FakeReply;

using testing::golden_tools;

// Builds the exact tools/list reply line for request id 1 from golden entries from up to, but not
// including, to; for example (28, 32) gives the last four. The trailing newline matches the way
// reply lines end.
std::string list_reply(std::size_t from, std::size_t to) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + testing::golden_tools_array(from, to) + "}}\n";
}

class Catalogue : public ::testing::Test {
 protected:
  qm::testing::TempDir run;
  testing::FakeParts parts;

  // Builds the catalogue with the desktop group on fake parts and/or a connection to the
  // application's socket under run, with speech switched on in the config.
  ServedTools served(bool desktop, bool qm) {
    ServeConfig config;
    config.speech_on = true;
    return ServedTools(desktop ? testing::make_server(parts, config) : nullptr,
                       qm ? std::optional<TabConnection>(TabConnection{run / "quellmark.sock", "demo"}) : std::nullopt);
  }
  // Feeds one request through the server info of these tools and returns the whole reply line with
  // its newline.
  static std::string line(ServedTools& tools, std::string_view request) {
    return proto::replies_to_line(desktop_server_info(&tools), request);
  }
};

// The golden list has 32 entries: 0 to 27 are the desktop group, ending with qm_speak, and 28 to
// 31 are the application's. The three catalogues must reply with the slices 0–32, 0–28 and 28–32.
TEST_F(Catalogue, ListMatchesTheGoldenList) {
  auto golden = golden_tools();
  ASSERT_EQ(golden.size(), 32u);
  EXPECT_TRUE(golden[0].starts_with(R"({"name":"screenshot",)"));
  EXPECT_TRUE(golden[27].starts_with(R"({"name":"qm_speak",)"));
  EXPECT_TRUE(golden[31].starts_with(R"({"name":"qm_read_tab",)"));
  EXPECT_NE(golden[9].find(R"("inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false})"),
            std::string::npos);
  EXPECT_NE(golden[16].find(R"("duration":{"type":"number","minimum":0,"maximum":300})"), std::string::npos);

  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto all = served(true, true);
  EXPECT_EQ(line(all, request), list_reply(0, 32));
  auto desktop = served(true, false);
  EXPECT_EQ(line(desktop, request), list_reply(0, 28));
  auto qm = served(false, true);
  EXPECT_EQ(line(qm, request), list_reply(28, 32));
}

TEST_F(Catalogue, CallsGoWhereTheirGroupIsServed) {
  // Listens on the same socket path that served() hands to the connection, and answers the one
  // call that reaches it.
  FakeApp app(run / "quellmark.sock");
  app.reply(FakeReply::line(R"({"ok":true,"data":{"text":"tabs"}})"));
  auto call = [](const char* name) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + name +
           R"(","arguments":{"text":"hi"}}})";
  };
  auto result = [](const char* text, bool error) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")") + text +
           R"("}],"isError":)" + (error ? "true" : "false") + "}}\n";
  };
  // The name sits inside escaped quotes in the JSON message, hence the backslashes.
  auto unknown = [](const char* name) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool \")") + name +
           "\\\"\"}}\n";
  };

  // A group that is not served is not there, whatever the name begins with; nothing runs.
  auto qm_only = served(false, true);
  EXPECT_EQ(line(qm_only, call("qm_speak")), unknown("qm_speak"));
  EXPECT_EQ(line(qm_only, call("screenshot")), unknown("screenshot"));
  auto desktop_only = served(true, false);
  EXPECT_EQ(line(desktop_only, call("qm_list_tabs")), unknown("qm_list_tabs"));
  // No request to the application, nothing spoken and no capture taken: refused calls ran nothing.
  EXPECT_TRUE(app.requests().empty());
  EXPECT_TRUE(parts.speech->spoken().empty());
  EXPECT_EQ(parts.capture->captures(), 0u);

  // With both, qm_speak is a desktop tool and the other "qm_" names reach the application.
  auto all = served(true, true);
  // qm_speak is answered by the fake speech with "hi" and never reaches the application, even
  // though its name begins with "qm_".
  EXPECT_EQ(line(all, call("qm_speak")), result("spoken with fake", false));
  EXPECT_EQ(parts.speech->spoken(), std::vector<std::string>{"hi"});
  EXPECT_TRUE(app.requests().empty());
  EXPECT_EQ(line(all, call("qm_list_tabs")), result("tabs", false));
  // Waits until the fake app has seen one connection before its recorded requests are read.
  ASSERT_TRUE(app.wait_for_connections(1));
  // The call is sent as a single tab-list command line, and the arguments are not passed on.
  EXPECT_EQ(app.requests(), std::vector<std::string>{"{\"cmd\":\"tab-list\"}\n"});
}

}  // namespace
}  // namespace qm::desktop
