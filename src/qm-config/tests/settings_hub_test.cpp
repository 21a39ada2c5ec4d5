// The hub section with its sub-tables and links: defaults, reading every key, partial tables, the
// clamped keys' warnings from a real file, and the relay address compared with the maker's relay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-config/settings_file.hpp"
#include "settings_test_util.hpp"
#include "test_support.hpp"

namespace qm::config {
namespace {

using testing::read_settings_text;

// Checks every HubSettings default field by field. The issuer, relay and API addresses are checked
// by shape rather than exact text, so any default holding scheme and host only still passes.
TEST(SettingsHub, DefaultsAsTheFileContractGivesThem) {
  const HubSettings h;
  EXPECT_FALSE(h.enabled);
  EXPECT_EQ(h.port, 7425);
  EXPECT_EQ(h.bind, "127.0.0.1");
  EXPECT_EQ(h.account_mode, AccountMode::off);
  // The maker's identity service: https, no path, no trailing slash; the key address is its own value.
  EXPECT_TRUE(h.issuer.starts_with("https://"));
  EXPECT_EQ(h.issuer.find('/', 8), std::string::npos);
  EXPECT_EQ(h.jwks_url, h.issuer + "/api/auth/jwks");
  EXPECT_EQ(h.audience, "larkfen");
  EXPECT_TRUE(h.hosts.empty());
  EXPECT_EQ(h.claude, (HubClaude{"", "", 40, 5.0, 10}));
  EXPECT_EQ(h.tailnet, (HubTailnet{false, ""}));
  EXPECT_FALSE(h.relay.enabled);
  EXPECT_EQ(h.relay.url, default_relay_url());
  EXPECT_TRUE(h.relay.url.starts_with("wss://"));  // scheme and host only
  EXPECT_EQ(h.relay.url.find('/', 6), std::string::npos);
  EXPECT_FALSE(h.telegram.enabled);
  EXPECT_EQ(h.telegram.token_ref, "vault:telegram/quellmark-bot");
  EXPECT_TRUE(h.telegram.api_base.starts_with("https://"));
  EXPECT_EQ(h.telegram.api_base.find('/', 8), std::string::npos);
  EXPECT_FALSE(h.slack.enabled);
  EXPECT_EQ(h.slack.app_token_ref, "vault:slack/quellmark-app-token");
  EXPECT_EQ(h.slack.bot_token_ref, "vault:slack/quellmark-bot-token");
  EXPECT_TRUE(h.slack.api_base.starts_with("https://"));
  EXPECT_TRUE(h.slack.api_base.ends_with("/api"));
  EXPECT_TRUE(h.slack.channels.empty());
  EXPECT_EQ(h.slack.team, "");
  EXPECT_EQ(h.ploverd, (HubPloverd{false, "ws://127.0.0.1:7480/ws", "vault:kelvane/ploverd-gateway-hub"}));
  EXPECT_EQ(h.voice, (HubVoice{true, "", "cpu"}));
  EXPECT_EQ(h.limits, (HubLimits{20, 5, 4, 300, 20}));
}

// Four texts: no hub at all, every sub-table header with no keys, an empty inline table, and
// unknown keys. "Port" and "URL" count as unknown because key names are case-sensitive. All of
// them read without error to the defaults.
TEST(SettingsHub, MissingOrEmptyTablesGiveTheDefaults) {
  for (const std::string text :
       {"", "[hub]\n", "[hub]\n[hub.claude]\n[hub.tailnet]\n[hub.relay]\n[hub.telegram]\n[hub.slack]\n"
                       "[hub.ploverd]\n[hub.voice]\n[hub.limits]\n",
        "hub = {}\n", "[hub]\ncolour = \"teal\"\nPort = 1\n[hub.voice]\ncolour = 1\n[hub.relay]\nURL = \"x\"\n"}) {
    // If reading fails, ASSERT ends the whole test and prints the text that failed.
    auto s = read_settings_text(text);
    ASSERT_TRUE(s.has_value()) << text << s.error().message;
    EXPECT_EQ(s->hub, HubSettings{}) << text;
  }
}

constexpr const char* kEveryHubKey = R"(
[hub]
enabled = true
port = 80
bind = "::1"
account_mode = "required"
issuer = "https://id.example.org/"
jwks_url = "not a url"
audience = ""
hosts = ["a.example", "B.example"]

[hub.claude]
bin = "/opt/claude"
cwd = "/work"
max_turns = 0
max_budget_usd = 3
idle_minutes = 4294967295

[hub.tailnet]
serve = true
require_login = "me@example.org"

[hub.relay]
enabled = true
url = ""

[hub.telegram]
enabled = true
token_ref = ""
api_base = "http://127.0.0.1:9/"

[hub.slack]
enabled = true
app_token_ref = "env:SLACK_APP"
bot_token_ref = "file:/run/bot"
api_base = "https://slack.example/api"
channels = ["C1", "C1", "C2"]
team = "T9"

[hub.ploverd]
enabled = true
url = "ws://[::1]:1/ws"
token_ref = "cred:gateway"

[hub.voice]
enabled = false
model_file = "/m/base.bin"
device = "cuda:1"

[hub.limits]
messages_per_minute = 0
pair_attempts_per_hour = 61
concurrent_conversations = 33
approval_expiry_secs = 9223372036854775807
max_attachment_mib = 101
)";

// read_settings_text only parses, so every value, even one out of range, must arrive exactly as
// written.
TEST(SettingsHub, EveryKeyIsReadAsWritten) {
  auto s = read_settings_text(kEveryHubKey);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  HubSettings h;
  h.enabled = true;
  h.port = 80;  // out of the application's range, but reading never corrects
  h.bind = "::1";
  h.account_mode = AccountMode::required;
  h.issuer = "https://id.example.org/";  // texts unchanged: no trimming, no test of form
  h.jwks_url = "not a url";
  h.audience = "";
  h.hosts = {"a.example", "B.example"};
  // The file writes max_budget_usd as the integer 3, and it arrives as 3.0, so an integer is
  // accepted for this f64 key.
  h.claude = {"/opt/claude", "/work", 0, 3.0, 4294967295u};
  h.tailnet = {true, "me@example.org"};
  h.relay = {true, ""};  // an empty text stays empty
  h.telegram = {true, "", "http://127.0.0.1:9/"};
  h.slack = {true, "env:SLACK_APP", "file:/run/bot", "https://slack.example/api", {"C1", "C1", "C2"}, "T9"};
  h.ploverd = {true, "ws://[::1]:1/ws", "cred:gateway"};
  h.voice = {false, "/m/base.bin", "cuda:1"};
  h.limits = {0, 61, 33, 9223372036854775807u, 101};
  EXPECT_EQ(s->hub, h);
  // Only hub keys were given, so agents and profiles stay at their defaults.
  EXPECT_EQ(s->agents, Agents{});
  EXPECT_TRUE(s->profiles.empty());
}

// Each case changes one or two keys, each through a different TOML spelling: a table header, a
// sub-table header, an inline table, or dotted keys. The expected value is the defaults with only
// that change.
TEST(SettingsHub, APartialTableKeepsEveryOtherDefault) {
  struct Case {
    std::string text;
    HubSettings expected;
  };
  std::vector<Case> cases;
  {
    HubSettings h;
    h.port = 8080;
    cases.push_back({"[hub]\nport = 8080\n", h});
  }
  {
    HubSettings h;
    h.limits.messages_per_minute = 50;
    cases.push_back({"[hub.limits]\nmessages_per_minute = 50\n", h});
  }
  {
    HubSettings h;  // jwks_url is never derived from issuer
    h.issuer = "https://id.example.org";
    cases.push_back({"[hub]\nissuer = \"https://id.example.org\"\n", h});
  }
  {
    HubSettings h;
    h.relay.enabled = true;
    cases.push_back({"[hub.relay]\nenabled = true\n", h});
  }
  {
    HubSettings h;
    h.claude.max_budget_usd = 3.0;
    // An inline table under [hub] fills the same fields as a [hub.claude] header.
    cases.push_back({"[hub]\nclaude = { max_budget_usd = 3 }\n", h});
  }
  {
    HubSettings h;
    h.voice.device = "vulkan";
    h.telegram.enabled = true;
    // Dotted keys at the top level reach nested tables without any header.
    cases.push_back({"hub.voice.device = \"vulkan\"\nhub.telegram.enabled = true\n", h});
  }
  for (const auto& c : cases) {
    auto s = read_settings_text(c.text);
    ASSERT_TRUE(s.has_value()) << c.text << s.error().message;
    EXPECT_EQ(s->hub, c.expected) << c.text;
  }
}

// load_settings adds the range checks that reading alone skips. Each correction becomes a warning,
// while the file on disk stays untouched.
TEST(SettingsHub, ClampedKeysWarnFromTheFileAndTheFileStaysAsItIs) {
  qm::testing::TempDir dir;
  const std::string path = dir / "settings.toml";
  // The file is given the same version line as every file loaded through load_settings in these
  // tests.
  const std::string text = std::string("version = 1\n") + kEveryHubKey;
  qm::testing::write_file(path, text);
  auto loaded = load_settings(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The warnings follow the check order (port, then limits, then claude), not the file's order,
  // which has claude first. Some replacements are the nearest bound: 0 becomes 1, 61 becomes 60,
  // 33 becomes 32, 101 becomes 100, and approval_expiry_secs becomes 3600 and idle_minutes 240,
  // not their defaults 300 and 10. Port 80 gets its default, 7425.
  EXPECT_EQ(loaded->warnings, (std::vector<std::string>{
                                  "hub.port 80 is out of range; using 7425",
                                  "hub.limits.messages_per_minute 0 is out of range; using 1",
                                  "hub.limits.pair_attempts_per_hour 61 is out of range; using 60",
                                  "hub.limits.concurrent_conversations 33 is out of range; using 32",
                                  "hub.limits.approval_expiry_secs 9223372036854775807 is out of range; using 3600",
                                  "hub.limits.max_attachment_mib 101 is out of range; using 100",
                                  "hub.claude.max_turns 0 is out of range; using 1",
                                  "hub.claude.idle_minutes 4294967295 is out of range; using 240",
                              }));
  const HubSettings& h = loaded->settings.hub;
  EXPECT_EQ(h.port, 7425);
  EXPECT_EQ(h.limits, (HubLimits{1, 60, 32, 3600, 100}));
  EXPECT_EQ(h.claude.max_turns, 1u);
  // max_budget_usd is in range, so it is absent from the warnings and the value is unchanged.
  EXPECT_EQ(h.claude.max_budget_usd, 3.0);  // in range: kept
  EXPECT_EQ(h.claude.idle_minutes, 240u);
  // The links are never corrected.
  EXPECT_EQ(h.relay.url, "");
  EXPECT_EQ(h.telegram.token_ref, "");
  // The file stays byte for byte as it was written, warnings or not.
  EXPECT_EQ(qm::testing::read_file(path), text);

  struct Case {
    std::string text;
    std::vector<std::string> warnings;
  };
  // Port 1024 is accepted. A budget of 1000 is accepted and 2500.5 is not, so the upper bound lies
  // between them. NaN and inf are refused and printed as "NaN" and "inf".
  const std::vector<Case> cases = {
      {"[hub]\nport = 1024\n", {}},
      {"[hub]\nport = 0\n", {"hub.port 0 is out of range; using 7425"}},
      {"[hub.claude]\nmax_budget_usd = -1\n", {"hub.claude.max_budget_usd -1 is out of range; using 5"}},
      {"[hub.claude]\nmax_budget_usd = 1000\n", {}},
      {"[hub.claude]\nmax_budget_usd = 2500.5\n", {"hub.claude.max_budget_usd 2500.5 is out of range; using 5"}},
      {"[hub.claude]\nmax_budget_usd = nan\n", {"hub.claude.max_budget_usd NaN is out of range; using 5"}},
      {"[hub.claude]\nmax_budget_usd = inf\n", {"hub.claude.max_budget_usd inf is out of range; using 5"}},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same path, so no earlier text carries over.
    qm::testing::write_file(path, "version = 1\n" + c.text);
    auto l = load_settings(path);
    ASSERT_TRUE(l.has_value()) << c.text << l.error().text();
    EXPECT_EQ(l->warnings, c.warnings) << c.text;
  }
}

// relay_is_default strips any mix of surrounding whitespace and trailing slashes and then compares
// exactly. For example, d + " /" loses the slash and then the space. A path, a port, a longer
// host, another scheme or a shortened host is never the default.
TEST(SettingsHub, TheRelayAddressIsComparedWithTheDefaultAfterNormalising) {
  const std::string d = default_relay_url();
  struct Case {
    std::string url;
    bool is_default;
  };
  const std::vector<Case> cases = {
      {d, true},
      {d + "/", true},  // used to slip past the refusal of the maker's relay
      {d + "///", true},
      {"  " + d + "\t", true},
      {"\n" + d + "/ ", true},
      {d + " /", true},
      {d + "/x", false},
      {d + ":8443", false},
      {d + ".example", false},
      {"ws" + d.substr(3), false},  // ws:// instead of wss://
      {d.substr(0, d.size() - 1), false},
      {"", false},
      {"/", false},
      {"wss://relay.example.org", false},
  };
  // The quotes in the failure message make leading and trailing whitespace visible.
  for (const auto& c : cases) EXPECT_EQ(relay_is_default(c.url), c.is_default) << "'" << c.url << "'";

  // Reading keeps the text as written; only the comparison normalises.
  auto s = read_settings_text("[hub.relay]\nenabled = true\nurl = \"" + d + "/\"\n");
  ASSERT_TRUE(s.has_value());
  // The stored text keeps its trailing slash.
  EXPECT_EQ(s->hub.relay.url, d + "/");
  EXPECT_TRUE(relay_is_default(s->hub.relay.url));
}

}  // namespace
}  // namespace qm::config
