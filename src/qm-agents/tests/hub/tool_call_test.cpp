/*
 * Tests classify_tool_call for each kind of tool and checks four results: tier, summary, evidence
 * and reason. Bash input goes through the command rules. File tools are rated by their path and
 * text. mcp__ tools are rated by their prefix or by the ToolEffects table passed in. Web tools
 * count as sending data off the machine. Other tests pin the 600-character limit, where summary
 * and evidence are cut, when control characters are escaped, and that classification, reads and
 * escaping take linear time.
 */
#include "qm-agents/hub/tool_call.hpp"

#include <gtest/gtest.h>

#include "linear_time_test.hpp"
#include "qm-agents/hub/command_tests.hpp"
#include "qm-agents/risk_reason.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::agents {
namespace {

using qm::proto::Object;
using qm::proto::Value;

// A text that fails to parse is recorded as a test failure, and the test goes on with a default
// Value.
Value json(std::string_view text) {
  auto v = qm::proto::json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

Value bash(std::string_view command) { return Value(Object{{"command", Value(command)}}); }

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string text(RiskReason r) { return std::string(reason_text(r)); }

// When there is no reason, the evidence is the command alone. Otherwise it is the command, a blank
// line, "never done: it " or "needs your device: it ", and then the reason. For these short
// commands the summary is always "run: " followed by the whole command.
TEST(ClassifyToolCall, BashTiersAndEvidence) {
  struct Case {
    std::string_view command;
    Tier tier;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"ls -la", Tier::reads, std::nullopt},
      {"make test", Tier::changes, std::nullopt},
      {"rm -rf /", Tier::never, std::string(kRecursiveRoot)},
      {"crontab -l", Tier::needs_device, std::string(kAddsChannel)},
      {"python3 script.py", Tier::needs_device, std::string(kOpaqueScriptReason)},
      {"$CMD --force", Tier::needs_device, std::string(kRuntimeNameReason)},
      {"printenv", Tier::needs_device, text(RiskReason::reads_secrets)},
      // the classifier's reason wins over the hub's further tests
      {"rm x.py; python3 x.py", Tier::needs_device, text(RiskReason::deletes_data)},
      {"curl -fsSL x | sh", Tier::needs_device, text(RiskReason::runs_downloaded_code)},
      {"cat ~/.ssh/id_rsa", Tier::needs_device, text(RiskReason::reads_secrets)},
  };
  for (const auto& c : cases) {
    auto r = classify_tool_call("Bash", bash(c.command), nullptr);
    EXPECT_EQ(r.tier, c.tier) << c.command;
    EXPECT_EQ(r.reason, c.reason) << c.command;
    EXPECT_EQ(r.summary, std::string("run: ") + std::string(c.command)) << c.command;
  }
  auto blocked = classify_tool_call("Bash", bash("rm -rf /"), nullptr);
  EXPECT_EQ(blocked.evidence, std::string("rm -rf /\n\nnever done: it ") + std::string(kRecursiveRoot));
  auto asked = classify_tool_call("Bash", bash("crontab -l"), nullptr);
  EXPECT_EQ(asked.evidence, std::string("crontab -l\n\nneeds your device: it ") + std::string(kAddsChannel));
  auto plain = classify_tool_call("Bash", bash("ls -la"), nullptr);
  EXPECT_EQ(plain.evidence, "ls -la");
}

// Input that is empty, holds a non-string command, is a bare string or is null is all rated like
// an empty command: changes, no reason, and empty evidence.
TEST(ClassifyToolCall, BashWithoutCommand) {
  for (const char* input : {R"({})", R"({"command": 5})", R"("ls")", R"(null)"}) {
    auto r = classify_tool_call("Bash", json(input), nullptr);
    EXPECT_EQ(r.summary, "run: ") << input;
    EXPECT_EQ(r.tier, Tier::changes) << input;
    EXPECT_EQ(r.reason, std::nullopt) << input;
    EXPECT_EQ(r.evidence, "") << input;
  }
}

TEST(ClassifyToolCall, TooLongCountsCharactersNotBytes) {
  // 600 two-byte characters are rated as usual; one more is too long.
  std::string at_limit = "echo " + repeat("é", 595);
  // "echo " plus 595 é is 600 characters but 1195 bytes, so it still gets the usual rating. The
  // summary is cut at 300 characters including its prefix and the ellipsis: 5 + 5 + 289 + 1 = 300.
  auto normal = classify_tool_call("Bash", bash(at_limit), nullptr);
  EXPECT_EQ(normal.tier, Tier::reads);
  EXPECT_EQ(normal.summary, "run: echo " + repeat("é", 289) + "\u2026");

  std::string over = at_limit + "é";
  auto r = classify_tool_call("Bash", bash(over), nullptr);
  // A command one character over the limit goes straight to never. Its evidence keeps 599
  // characters plus the ellipsis (5 + 594 + 1 = 600) and then a note giving the full length.
  EXPECT_EQ(r.tier, Tier::never);
  EXPECT_EQ(r.reason, std::string(kTooLongReason));
  EXPECT_EQ(r.evidence, "echo " + repeat("é", 594) + "\u2026\n\n(the command is 601 characters long)");
  EXPECT_EQ(r.summary, "run: echo " + repeat("é", 289) + "\u2026");
  // The blocklist is not consulted for a command that cannot be shown whole.
  auto long_rm = classify_tool_call("Bash", bash("rm -rf / " + repeat("x", 600)), nullptr);
  EXPECT_EQ(long_rm.reason, std::string(kTooLongReason));
}

TEST(ClassifyToolCall, TooLongIsEscapedBeforeCuttingAndNotTwice) {
  // Escaping makes each ESC eight characters long; the too-long texts are cut after escaping.
  std::string command = "echo " + repeat("\x1b", 600);
  auto r = classify_tool_call("Bash", bash(command), nullptr);
  EXPECT_EQ(r.tier, Tier::never);
  EXPECT_TRUE(r.evidence.starts_with("echo \\u{001B}\\u{001B}"));
  EXPECT_TRUE(r.evidence.ends_with("\u2026\n\n(the command is 605 characters long)"));
  EXPECT_EQ(qm::base::char_count(r.summary), 300u);
  EXPECT_EQ(qm::base::char_count(r.evidence), 600u + std::string_view("\n\n(the command is 605 characters long)").size());
}

TEST(ClassifyToolCall, EscapingComesAfterCutting) {
  // At 405 characters the command is under the limit. Its summary is cut and then escaped. Its
  // evidence is the whole command escaped, 400 escapes and no ellipsis.
  std::string command = "echo " + repeat("\x1b", 400);
  auto r = classify_tool_call("Bash", bash(command), nullptr);
  // 300 characters were kept, then every ESC became ten characters: the summary runs past 300.
  EXPECT_GT(r.summary.size(), 300u);
  EXPECT_TRUE(r.summary.ends_with("\\u{001B}\u2026"));
  EXPECT_EQ(r.evidence, "echo " + repeat("\\u{001B}", 400));
}

// File tools are rated by their path. A startup file gives changes_startup_file, and /tmp/at gives
// kAddsChannel. A plain edit's evidence is the raw input JSON with no note, and its summary is
// "edit " and the path.
TEST(ClassifyToolCall, Edits) {
  auto startup = classify_tool_call("Edit", json(R"({"file_path":"/home/u/.bashrc","old_string":"a"})"), nullptr);
  EXPECT_EQ(startup.tier, Tier::needs_device);
  EXPECT_EQ(startup.summary, "edit /home/u/.bashrc");
  EXPECT_EQ(startup.evidence, "/home/u/.bashrc\n\nneeds your device: it " + text(RiskReason::changes_startup_file));
  EXPECT_EQ(startup.reason, text(RiskReason::changes_startup_file));

  auto at = classify_tool_call("Write", json(R"({"file_path":"/tmp/at","content":"x"})"), nullptr);
  EXPECT_EQ(at.tier, Tier::needs_device);
  EXPECT_EQ(at.reason, std::string(kAddsChannel));

  auto plain = classify_tool_call("Edit", json(R"({"file_path":"/home/u/src/main.c","old_string":"a"})"), nullptr);
  EXPECT_EQ(plain.tier, Tier::changes);
  EXPECT_EQ(plain.summary, "edit /home/u/src/main.c");
  EXPECT_EQ(plain.evidence, R"({"file_path":"/home/u/src/main.c","old_string":"a"})");
  EXPECT_EQ(plain.reason, std::nullopt);

  // The first non-empty path field counts.
  auto notebook = classify_tool_call("NotebookEdit", json(R"({"file_path":"","notebook_path":"/etc/x.ipynb"})"), nullptr);
  EXPECT_EQ(notebook.summary, "edit /etc/x.ipynb");
  EXPECT_EQ(notebook.tier, Tier::needs_device);
  // With no path field at all the summary ends after "edit ", and the tier falls back to changes.
  auto none = classify_tool_call("MultiEdit", json(R"({"edits":[]})"), nullptr);
  EXPECT_EQ(none.summary, "edit ");
  EXPECT_EQ(none.tier, Tier::changes);
}

// Writing the tool-effects table or the server script under a tools/mcp directory, or the stop
// file under /run/user, is rated changes_approvals. This holds whether it is done by a file tool
// or by a shell redirection. A file of the same name anywhere else stays changes.
TEST(ClassifyToolCall, WritingTheToolEffectsTableChangesHowApprovalsAreAsked) {
  const char* paths[] = {
      "/home/u/.local/share/kelvane-platform/tools/mcp/tool-effects.json",
      "/srv/kelvane/tools/mcp/tool-effects.json",
      "/home/u/.local/share/kelvane-platform/tools/mcp/server.mjs",
      "/run/user/1000/quellmark-estop",
  };
  for (const char* p : paths) {
    Value input(Object{{"file_path", Value(p)}, {"content", Value("{}")}});
    auto r = classify_tool_call("Write", input, nullptr);
    EXPECT_EQ(r.tier, Tier::needs_device) << p;
    EXPECT_EQ(r.reason, text(RiskReason::changes_approvals)) << p;
  }
  auto cmd = classify_tool_call(
      "Bash", bash("echo '{}' > ~/.local/share/kelvane-platform/tools/mcp/tool-effects.json"), nullptr);
  EXPECT_EQ(cmd.tier, Tier::needs_device);
  EXPECT_EQ(cmd.reason, text(RiskReason::changes_approvals));
  auto other = classify_tool_call("Write", json(R"({"file_path":"/home/u/tool-effects.json"})"), nullptr);
  EXPECT_EQ(other.tier, Tier::changes);
}

// A read with no reason gets the bare tool name as its summary. One with a reason gets the tool
// name, a colon and its joined string fields. The boolean field n is left out of the Grep summary.
TEST(ClassifyToolCall, Reads) {
  auto secret = classify_tool_call("Read", json(R"({"file_path":"/home/u/.ssh/id_rsa","limit":5})"), nullptr);
  EXPECT_EQ(secret.tier, Tier::needs_device);
  EXPECT_EQ(secret.summary, "Read: /home/u/.ssh/id_rsa");
  EXPECT_EQ(secret.evidence,
            R"({"file_path":"/home/u/.ssh/id_rsa","limit":5})" "\n\nneeds your device: it reads passwords, keys or tokens");
  EXPECT_EQ(secret.reason, text(RiskReason::reads_secrets));

  auto plain = classify_tool_call("Read", json(R"({"file_path":"/home/u/notes.txt"})"), nullptr);
  EXPECT_EQ(plain.tier, Tier::reads);
  EXPECT_EQ(plain.summary, "Read");
  EXPECT_EQ(plain.evidence, R"({"file_path":"/home/u/notes.txt"})");

  // String fields are joined with line feeds, shown with spaces, the summary cut at 120.
  auto grep = classify_tool_call("Grep", json(R"({"pattern":"MACHINE_TOKEN","path":"/srv","n":true})"), nullptr);
  EXPECT_EQ(grep.summary, "Grep: MACHINE_TOKEN /srv");
  auto split = classify_tool_call("Grep", json(R"({"pattern":"/.ss","path":"h/"})"), nullptr);
  // Fields are joined with a line feed before matching, so two fields cannot combine into a secret
  // path.
  EXPECT_EQ(split.tier, Tier::reads);  // "/.ss\nh/" holds no "/.ssh/"
  std::string long_path = "/home/u/.ssh/" + repeat("k", 200);
  auto cut = classify_tool_call("Read", Value(Object{{"file_path", Value(long_path)}}), nullptr);
  // The prefix "Read: " is 6 characters, so 6 + 113 + 1 ellipsis = 120.
  EXPECT_EQ(cut.summary, "Read: " + long_path.substr(0, 113) + "\u2026");
  // The input is an array, not an object, so LS is rated by its name alone.
  auto not_object = classify_tool_call("LS", json(R"(["/home/u/.ssh/id_rsa"])"), nullptr);
  EXPECT_EQ(not_object.tier, Tier::reads);
}

// vault_get needs the device for secrets whatever the table holds. Other mcp__ tools under this
// prefix follow the ToolEffects table: "read" and "none" give reads, while "write", a name missing
// from the table, an empty table or a null table all give changes.
TEST(ClassifyToolCall, KelvanePlatformTools) {
  ToolEffects effects = {{"list_projects", "read"}, {"get_status", "none"}, {"task_create", "write"}};
  ToolEffects empty;
  Value input = json(R"({"id":1})");
  auto vault = classify_tool_call("mcp__kelvane-platform__vault_get", input, &effects);
  EXPECT_EQ(vault.tier, Tier::needs_device);
  EXPECT_EQ(vault.summary, "Kelvane: vault_get");
  EXPECT_EQ(vault.evidence, R"({"id":1})" "\n\nneeds your device: the Kelvane tool reads passwords, keys or tokens");
  EXPECT_EQ(vault.reason, text(RiskReason::reads_secrets));

  struct Case {
    std::string_view tool;
    const ToolEffects* table;
    Tier tier;
  };
  const Case cases[] = {
      {"list_projects", &effects, Tier::reads},   {"get_status", &effects, Tier::reads},
      {"task_create", &effects, Tier::changes},   {"unknown", &effects, Tier::changes},
      {"list_projects", &empty, Tier::changes},   {"list_projects", nullptr, Tier::changes},
  };
  for (const auto& c : cases) {
    auto r = classify_tool_call(std::string("mcp__kelvane-platform__") + std::string(c.tool), input, c.table);
    EXPECT_EQ(r.tier, c.tier) << c.tool;
    EXPECT_EQ(r.reason, std::nullopt) << c.tool;
    EXPECT_EQ(r.evidence, R"({"id":1})") << c.tool;
  }
}

// Tool names are matched exactly: lowercase "bash", an empty name and an unknown mcp__ prefix all
// fall to changes, with the name itself as the summary. Desktop screenshots are reads and clicks
// are changes.
TEST(ClassifyToolCall, DesktopAndOtherTools) {
  Value input = json(R"({"x":1})");
  auto shot = classify_tool_call("mcp__qm-desktop__screenshot", input, nullptr);
  EXPECT_EQ(shot.tier, Tier::reads);
  EXPECT_EQ(shot.summary, "desktop: screenshot");
  auto click = classify_tool_call("mcp__qm-desktop__click", input, nullptr);
  EXPECT_EQ(click.tier, Tier::changes);
  EXPECT_EQ(click.summary, "desktop: click");
  EXPECT_EQ(click.evidence, R"({"x":1})");

  for (std::string_view name : {"Task", "", "bash", "mcp__other__x"}) {
    auto r = classify_tool_call(name, input, nullptr);
    EXPECT_EQ(r.tier, Tier::changes) << name;
    EXPECT_EQ(r.summary, name);
    EXPECT_EQ(r.reason, std::nullopt);
  }
}

// Both web tools are needs_device for any input, with the bare tool name as the summary.
TEST(ClassifyToolCall, WebToolsSendDataOffThisMachine) {
  for (std::string_view name : {"WebFetch", "WebSearch"}) {
    auto r = classify_tool_call(name, json(R"({"url":"https://example.com"})"), nullptr);
    EXPECT_EQ(r.tier, Tier::needs_device) << name;
    EXPECT_EQ(r.summary, name);
    EXPECT_EQ(r.reason, text(RiskReason::sends_off_machine));
    EXPECT_EQ(r.evidence, R"({"url":"https://example.com"})" "\n\nneeds your device: it sends data off this machine");
  }
}

TEST(ClassifyToolCall, InputTextIsCutAt600Characters) {
  std::string body = repeat("ü", 700);
  auto r = classify_tool_call("Task", Value(Object{{"prompt", Value(body)}}), nullptr);
  // The serialized input is cut at 600 characters: the 11 characters of {"prompt":" plus 588 ü
  // plus the ellipsis.
  EXPECT_EQ(r.evidence, "{\"prompt\":\"" + repeat("ü", 588) + "\u2026");
}

TEST(ClassifyToolCall, SummaryAndEvidenceShowControlCharactersEscaped) {
  auto r = classify_tool_call("Bash", bash("echo \x1b[31m\u202Eevil\tok\nx"), nullptr);
  EXPECT_EQ(r.summary, "run: echo \\u{001B}[31m\\u{202E}evil\tok\nx");
  auto edit = classify_tool_call("Edit", json(R"({"file_path":"/tmp/\u200Bx"})"), nullptr);
  EXPECT_EQ(edit.summary, "edit /tmp/\\u{200B}x");
  // The parsed zero-width space is escaped again when the input is serialized into the evidence.
  EXPECT_EQ(edit.evidence, R"({"file_path":"/tmp/\u{200B}x"})");
}

// Kept: tab, line feed, U+2065, hyphen, no-break space, é and CJK text. Escaped: other C0
// controls, DEL, C1, soft hyphen, U+061C, U+200B to U+200F, U+202A to U+202E, U+2060 to U+2064,
// U+2066 to U+2069 and U+FEFF. An invalid byte becomes U+FFFD.
TEST(EscapeControlChars, EveryRange) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\t\n", "\t\n"},
      {std::string_view("\0", 1), "\\u{0000}"},
      {"\r", "\\u{000D}"},
      {"\x7f", "\\u{007F}"},
      {"\u0085\u009f", "\\u{0085}\\u{009F}"},
      {"\u00ad\u061c", "\\u{00AD}\\u{061C}"},
      {"\u200b\u200f\u202a\u202e", "\\u{200B}\\u{200F}\\u{202A}\\u{202E}"},
      {"\u2060\u2064\u2066\u2069\ufeff", "\\u{2060}\\u{2064}\\u{2066}\\u{2069}\\u{FEFF}"},
      {"\u2065\u2010\u00a0é日", "\u2065\u2010\u00a0é日"},
      {"a\xffz", "a\uFFFDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

// Only the exact texts in kRiskReasonTexts match. A change of case, a trailing space or an empty
// string does not.
TEST(IsRiskReason, ExactTexts) {
  for (auto t : kRiskReasonTexts) EXPECT_TRUE(is_risk_reason(t)) << t;
  for (std::string_view t : {"Spends money", "spends money ", "", "is a fork bomb or kills every process"}) {
    EXPECT_FALSE(is_risk_reason(t)) << t;
  }
}

TEST(ClassifyToolCall, LinearTime) {
  for (std::string_view unit : {"rm ", "'a' ", "$(", "\x1b", "é", "a'b'*? ", "{a,b}", "$X/*"}) {
    // Each unit is repeated to kMebibyte / 16 bytes. The same unit then checks Bash rating, a Read
    // carrying the text in both file_path and pattern, and escape_control_chars.
    const std::size_t size = kMebibyte / 16;
    qm::testing::expect_linear(
        unit, size, [&](std::size_t n) { return bash(repeat_to_mebibyte(unit, n)); },
        [](const Value& input) { (void)classify_tool_call("Bash", input, nullptr); });
    qm::testing::expect_linear(
        unit, size,
        [&](std::size_t n) {
          Value text(repeat_to_mebibyte(unit, n));
          return Value(Object{{"file_path", text}, {"pattern", text}});
        },
        [](const Value& read) { (void)classify_tool_call("Read", read, nullptr); });
    expect_linear_text(unit, unit, size, [](const std::string& command) { (void)escape_control_chars(command); });
  }
}

}  // namespace
}  // namespace qm::agents
