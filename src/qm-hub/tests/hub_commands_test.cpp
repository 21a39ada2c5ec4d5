// The admin, doctor and mcp commands against a scripted admin server (and no server at all):
// requests sent, exit statuses and the exact output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "hub_fixture.hpp"
#include "qm-agents/admin_peer_check.hpp"
#include "qm-hub/admin/admin_socket.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-agents/terminal_qr.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/cli/commands.hpp"
#include "qm-hub/cli/mcp_server.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "scoped_env.hpp"
#include "test_support.hpp"

namespace qm::hub {
namespace {

using qm::proto::Value;
using qm::testing::FakeApp;
using qm::testing::FakeReply;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// What one command left behind: its exit status (-1 until it returns) and what it wrote to
// standard output and error.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own folders under a temporary directory; path_var is a colon-separated search
// path whose first entry is dir/bin.
struct Commands : ::testing::Test {
  TempDir dir;
  CommandIo io;

  Commands() {
    io.paths.config = dir / "config";
    io.paths.data = dir / "data";
    io.paths.state = dir / "state";
    io.paths.runtime = dir / "run";
    ::mkdir(io.paths.runtime.c_str(), 0700);
    io.path_var = dir / "bin";
    ::mkdir((dir / "bin").c_str(), 0755);
  }

  // Both the fake hubs and the commands reach the hub at this path, derived from the fixture's
  // paths.
  std::string socket() const { return io.paths.hub_socket(); }

  // Runs a command with its standard input read from a file and its output and error written to
  // files, then reads them back; the output files are truncated, so each run starts empty.
  template <class Fn>
  Ran run(Fn fn, std::vector<std::string> args, const std::string& input = "") {
    write_file(dir / "in", input);
    CommandIo use = io;
    // O_CLOEXEC keeps these descriptors out of any program the command starts.
    use.in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    use.out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    use.err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Ran r;
    r.status = fn(std::span<const std::string>(args), use);
    ::close(use.in);
    ::close(use.out);
    ::close(use.err);
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    return r;
  }
  // The admin command with no standard input.
  Ran admin(std::vector<std::string> args) {
    return run([](std::span<const std::string> a, const CommandIo& i) { return run_admin(a, i); }, std::move(args));
  }
  // One command against a scripted hub that answers one connection with `reply`.
  Ran admin_with(const std::string& reply, std::vector<std::string> args, std::string* request = nullptr) {
    FakeApp hub(socket());
    hub.reply(FakeReply::line(reply));
    Ran r = admin(std::move(args));
    if (request) {
      EXPECT_TRUE(hub.wait_for_connections(1));
    }
    if (request) *request = hub.requests().empty() ? "" : hub.requests().back();
    return r;
  }
  // The scripted hub answers the doctor's one connection with reply and stops listening when this
  // returns.
  Ran doctor_with(const std::string& reply) {
    FakeApp hub(socket());
    hub.reply(FakeReply::line(reply));
    return doctor();
  }
  // The doctor takes no arguments here.
  Ran doctor() {
    return run([](std::span<const std::string> a, const CommandIo& i) { return run_doctor(a, i); }, {});
  }
  // The mcp command, reading its requests from input as lines on standard input.
  Ran mcp(std::vector<std::string> args, const std::string& input) {
    return run([](std::span<const std::string> a, const CommandIo& i) { return run_mcp_stdio(a, i); }, std::move(args),
               input);
  }
};

// Every malformed line exits 2 with the usage on standard error and nothing on standard output;
// "Status" shows that sub-commands are matched case-sensitively, and "--conv" that the flag must
// be spelled out with a value.
TEST_F(Commands, MalformedCommandLinesPrintTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"pair"}, {"pair", "phone"}, {"revoke"}, {"help"}, {"Status"}}) {
    auto r = admin(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kHubUsage);
    EXPECT_EQ(r.out, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--conversation"}, {"--conv", "c_1"}}) {
    auto r = mcp(args, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kHubUsage);
    EXPECT_EQ(r.out, "");
  }
  // The usage text's length is pinned, so any change to it shows up here.
  EXPECT_EQ(kHubUsage.size(), 198u);
}

TEST_F(Commands, UnreachableHubExitsThree) {
  // No socket file at all: exit 3, and the reason is ENOENT's text.
  auto r = admin({"status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "qm-hub: the hub is not running (" + socket() + ": " + qm::base::os_error_text(ENOENT) + ")\n");

  // A socket file nothing listens on gives ECONNREFUSED instead.
  qm::testing::make_stale_socket(socket());
  r = admin({"cut"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "qm-hub: the hub is not running (" + socket() + ": " + qm::base::os_error_text(ECONNREFUSED) + ")\n");
  ::unlink(socket().c_str());

  // A server that closes without a word, or answers something that is no reply.
  {
    // A hub that closes without answering yields an unreadable answer of empty text.
    FakeApp hub(socket());
    hub.reply(FakeReply::silent_close());
    r = admin({"devices"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "qm-hub: unreadable answer: \n");
  }
  // Text that is not a reply is quoted after "unreadable answer:".
  r = admin_with("<html>", {"devices"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "qm-hub: unreadable answer: <html>\n");
}

TEST_F(Commands, EachSubCommandSendsItsRequest) {
  // Extra words after status, devices or pair are ignored; --limit takes the first one given,
  // accepts a leading +, and becomes null for a non-number, a negative, a value beyond 32 bits or
  // a missing value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"status"}, R"({"cmd":"status"})"},
      {{"devices", "extra"}, R"({"cmd":"devices"})"},
      {{"audit"}, R"({"cmd":"audit","limit":null})"},
      {{"audit", "--limit", "20"}, R"({"cmd":"audit","limit":20})"},
      {{"audit", "--limit", "+7"}, R"({"cmd":"audit","limit":7})"},
      {{"audit", "--limit", "x"}, R"({"cmd":"audit","limit":null})"},
      {{"audit", "--limit", "-1"}, R"({"cmd":"audit","limit":null})"},
      {{"audit", "--limit", "4294967296"}, R"({"cmd":"audit","limit":null})"},
      {{"audit", "--limit"}, R"({"cmd":"audit","limit":null})"},
      {{"audit", "x", "--limit", "5", "--limit", "6"}, R"({"cmd":"audit","limit":5})"},
      {{"cut"}, R"({"cmd":"cut"})"},
      {{"uncut"}, R"({"cmd":"uncut"})"},
      {{"shutdown"}, R"({"cmd":"shutdown"})"},
      {{"revoke", "dev_1"}, R"({"cmd":"revoke","id":"dev_1"})"},
      {{"pair", "device", "x"}, R"({"cmd":"pair-new","kind":"device","channel":null,"scope":null})"},
      {{"pair", "chat", "slack"}, R"({"cmd":"pair-new","kind":"chat","channel":"slack","scope":null})"},
      {{"pair", "chat"}, R"({"cmd":"pair-new","kind":"chat","channel":null,"scope":null})"},
  };
  for (const auto& [args, line] : cases) {
    // Names the case by its first one or two words.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    std::string request;
    // Every case is answered with a bare ok, so status 0 shows the request was accepted.
    auto r = admin_with(R"({"ok":true})", args, &request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(request, line + "\n");
  }
}

TEST_F(Commands, RepliesArePrintedForAPerson) {
  // data is printed as JSON indented by two spaces, keeping empty objects and arrays as {} and [].
  auto r = admin_with(R"({"ok":true,"data":{"cut":true,"list":[1,{"a":null}],"empty":{},"none":[]}})", {"cut"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"cut\": true,\n  \"list\": [\n    1,\n    {\n      \"a\": null\n    }\n  ],\n  \"empty\": {},\n"
            "  \"none\": []\n}\n");
  // An ok reply without data prints null.
  EXPECT_EQ(admin_with(R"({"ok":true})", {"shutdown"}).out, "null\n");

  // A refusal exits 1 with the hub's error after "qm-hub: " on standard error.
  r = admin_with(R"({"ok":false,"error":"name the channel: telegram or slack"})", {"pair", "chat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qm-hub: name the channel: telegram or slack\n");
  EXPECT_EQ(r.out, "");
  // A refusal that gives no error prints "refused".
  r = admin_with(R"({"ok":false})", {"uncut"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qm-hub: refused\n");
}

TEST_F(Commands, PairingPrintsTheCodeLinkAndDrawing) {
  const std::string link = "http://127.0.0.1:7425/#pair=eyJ2IjoxfQ";
  // A device pairing prints the header, the QR drawing of the link, the code with its expiry as
  // sent, and the link.
  auto r = admin_with(R"({"ok":true,"data":{"kind":"device","code":"ABCD-EFGH","expires":1700000600,"link":")" + link +
                          R"("}})",
                      {"pair", "device"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pair a device. Scan this with the phone or open the link on the machine.\n\n" +
                       qm::agents::render_qr(link).value() + "\ncode  ABCD-EFGH   (valid until 1700000600)\nlink  " +
                       link + "\n");

  // A link too long to draw, and no code or expiry in the answer.
  const std::string long_link = "/#pair=" + std::string(5000, 'x');
  // A link too long to draw prints render_qr's error in place of the drawing; a missing code shows
  // "?" and a missing expiry null.
  r = admin_with(R"({"ok":true,"data":{"link":")" + long_link + R"("}})", {"pair", "device"});
  EXPECT_EQ(r.out, "Pair a device. Scan this with the phone or open the link on the machine.\n\n"
                   "(no QR code: cannot make a QR code: data too long)\ncode  ?   (valid until null)\nlink  " +
                       long_link + "\n");

  // Chats, and a device answer without a link, print what to send.
  r = admin_with(R"({"ok":true,"data":{"kind":"chat","send":"/pair K7M2-Q9XR"}})", {"pair", "chat", "telegram"});
  EXPECT_EQ(r.out, "Send this to the bot in a direct message (valid 10 minutes):\n\n  /pair K7M2-Q9XR\n\n");
  // A device answer whose link is not a string falls back to the chat text, with "?" since there
  // is nothing to send.
  r = admin_with(R"({"ok":true,"data":{"kind":"device","link":7}})", {"pair", "device"});
  EXPECT_EQ(r.out, "Send this to the bot in a direct message (valid 10 minutes):\n\n  ?\n\n");
}

TEST_F(Commands, VerifyAuditWorksWithoutAHub) {
  // The log is checked on disk with no hub running; an empty one verifies with 0 entries.
  auto r = admin({"verify-audit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the audit log verifies: 0 entries, unbroken\n");
  struct stat st{};
  // The check creates audit.db in the hub's data folder.
  EXPECT_EQ(::stat((io.paths.hub_data_dir() + "/audit.db").c_str(), &st), 0);

  // A data directory others may write into is refused.
  ::chmod(io.paths.hub_data_dir().c_str(), 0777);
  // After the data folder is made writable by all, the check exits 1 with its error after "qm-hub:
  // ".
  r = admin({"verify-audit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("qm-hub: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

// The doctor prints five rows in a fixed order: hub, claude, bind, phone, workers. A warn on
// claude or bind makes it exit 1, while the phone's warn alone leaves the status 0.
TEST_F(Commands, DoctorChecklist) {
  qm::testing::EnvGuard env;
  ::mkdir((dir / "home").c_str(), 0700);
  // HOME points at an empty folder, so nothing from the real home shapes the rows.
  env.set("HOME", dir / "home");
  // Nothing found, no hub: claude is missing, so the status is 1.
  auto r = doctor();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok   hub: not running (it starts when a connector is turned on)\n"
            "warn claude: claude not found: conversations from a chat need Claude Code (hub.claude.bin)\n"
            "ok   bind: 127.0.0.1 (the hub listens on loopback only)\n"
            "warn phone: the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] enabled = "
            "true, or [hub.tailnet] serve = true)\n"
            "ok   workers: isolated: own user, mount and PID namespaces\n");

  // claude and tailscale on PATH (in its second entry), a running hub.
  ::mkdir((dir / "bin2").c_str(), 0755);
  write_file(dir / "bin2/claude", "#!/bin/sh\n", 0755);
  write_file(dir / "bin2/tailscale", "#!/bin/sh\n", 0755);
  io.path_var = dir / "bin" + ":" + dir / "bin2";
  {
    FakeApp hub(socket());
    // With a hub answering, the doctor sends one status request and prints pid, devices and cut
    // from the reply.
    hub.reply(FakeReply::line(R"({"ok":true,"data":{"pid":4242,"devices":3,"cut":false}})"));
    r = doctor();
    EXPECT_TRUE(hub.wait_for_connections(1));
    EXPECT_EQ(hub.requests().back(), "{\"cmd\":\"status\"}\n");
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ok   hub: running, pid 4242, 3 devices, cut false\n"
            "ok   claude: claude runs in the workers' sandbox (it says no version)\n"
            "ok   bind: 127.0.0.1 (the hub listens on loopback only)\n"
            "warn phone: the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] enabled = "
            "true, or [hub.tailnet] serve = true)\n"
            "ok   workers: isolated: own user, mount and PID namespaces\n");

  // Settings: a bin of their own (found by its path), and a bind beyond loopback.
  ::mkdir((dir / "config").c_str(), 0700);
  ::mkdir((dir / "config/quellmark").c_str(), 0700);
  write_file(dir / "own-claude", "#!/bin/sh\n", 0755);
  // A settings file with its own claude path and a bind beyond loopback, which turns the bind row
  // into a warn.
  write_file(io.paths.settings_file(),
             "version = 1\n[hub]\nbind = \"0.0.0.0\"\n[hub.claude]\nbin = \"" + dir / "own-claude" + "\"\n", 0600);
  // Fields missing from the status reply print as null.
  r = doctor_with(R"({"ok":true,"data":{"pid":1}})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok   hub: running, pid 1, null devices, cut null\n"
            "ok   claude: " + dir / "own-claude" + " runs in the workers' sandbox (it says no version)\n"
            "warn bind: 0.0.0.0 (the hub listens on loopback only)\n"
            "warn phone: the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] enabled = "
            "true, or [hub.tailnet] serve = true)\n"
            "ok   workers: isolated: own user, mount and PID namespaces\n");

  // An unversioned file is read as migrated but, the doctor only looking, not rewritten and not
  // backed up.
  const std::string unversioned = "[hub]\nbind = \"0.0.0.0\"\n";
  // The same bind read from a file without a version still gives the warn, but the file stays byte
  // for byte and no .v0.bak copy appears.
  write_file(io.paths.settings_file(), unversioned, 0600);
  r = doctor_with(R"({"ok":true,"data":{"pid":1}})");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("warn bind: 0.0.0.0"), std::string::npos) << r.out;
  EXPECT_EQ(qm::testing::read_file(io.paths.settings_file()), unversioned);
  EXPECT_NE(::access((io.paths.settings_file() + ".v0.bak").c_str(), F_OK), 0);

  // Unreadable settings: the defaults, silently; a refusing hub counts as not running. A bwrap
  // in a folder the owner's user can write is never taken: bubblewrap is the system's.
  write_file(io.paths.settings_file(), "version = [", 0600);
  ::mkdir((dir / "planted").c_str(), 0755);
  // A bwrap that would skip its arguments and run the command without isolation; it sits in a
  // folder owned by uid 1000, so the workers row still reads isolated.
  write_file(dir / "planted/bwrap", "#!/bin/sh\nshift 99; exec \"$@\"\n", 0755);
  ::unlink((dir / "bin2/tailscale").c_str());
  write_file(dir / "planted/tailscale", "#!/bin/sh\n", 0755);
  // chown needs root; the folder's non-root owner is what makes the doctor skip the programs in
  // it.
  ASSERT_EQ(::chown((dir / "planted").c_str(), 1000, 1000), 0) << "run as root, as CI does";
  io.path_var = dir / "planted" + ":" + dir / "bin2";
  // A refusing hub reads as not running; the unreadable settings give the defaults without a word
  // on standard error, so bind is loopback again and the status is 0.
  r = doctor_with(R"({"ok":false,"error":"no"})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "ok   hub: not running (it starts when a connector is turned on)\n"
            "ok   claude: claude runs in the workers' sandbox (it says no version)\n"
            "ok   bind: 127.0.0.1 (the hub listens on loopback only)\n"
            "warn phone: the phone cannot reach this hub: the relay and the tailnet are off (set [hub.relay] enabled = "
            "true, or [hub.tailnet] serve = true)\n"
            "ok   workers: isolated: own user, mount and PID namespaces\n");
  // The owner's word to run them without isolation is what is in force then.
  write_file(io.paths.settings_file(), "version = 1\n\n[hub.claude]\nrun_unisolated = true\n", 0600);
  // With run_unisolated set, the workers row warns that they are not isolated.
  r = doctor_with(R"({"ok":false,"error":"no"})");
  EXPECT_NE(r.out.find("warn workers: workers are not isolated: hub.claude.run_unisolated is set\n"), std::string::npos)
      << r.out;
}

// The claude row runs the program as a worker would, in the sandbox: a wrapper that starts what the
// sandbox hides is found, but cannot run there.
TEST_F(Commands, DoctorTriesClaudeInTheWorkersSandbox) {
  qm::testing::EnvGuard env;
  ::mkdir((dir / "home").c_str(), 0700);
  env.set("HOME", dir / "home");
  // The hub's data folder, which no worker sees.
  const std::string hidden = io.paths.data + "/quellmark";
  ASSERT_TRUE(qm::base::create_dirs(hidden, 0700));
  write_file(hidden + "/claude-real", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n", 0755);
  ::mkdir((dir / "config").c_str(), 0700);
  ::mkdir((dir / "config/quellmark").c_str(), 0700);
  struct Case {
    const char* what;
    std::string script;
    bool unisolated;
    std::string row;
  };
  // dir/bin is the first entry of the search path.
  const std::string bin = dir / "bin/claude";
  // The version is the first line the program prints; a failure quotes the program's error and
  // exit status, and running unisolated drops the sandbox from the row's words.
  const Case cases[] = {
      {"a program the sandbox shows", "#!/bin/sh\necho '2.1.0 (Claude Code)'\necho more\n", false,
       "ok   claude: " + bin + " runs in the workers' sandbox (2.1.0 (Claude Code))\n"},
      {"a wrapper of a hidden program", "#!/bin/sh\nexec " + hidden + "/claude-real \"$@\"\n", false,
       "warn claude: " + bin + " cannot run in the workers' sandbox: " + bin + ": 2: exec: " + hidden +
           "/claude-real: not found (status 127) (set hub.claude.bin to a program the sandbox shows, that runs "
           "nothing from /tmp or a hidden folder)\n"},
      {"the same, run unisolated as the owner asked", "#!/bin/sh\nexec " + hidden + "/claude-real \"$@\"\n", true,
       "ok   claude: " + bin + " runs (2.1.0 (Claude Code))\n"},
      {"a program that fails", "#!/bin/sh\necho \"no such option $1\" >&2\nexit 3\n", false,
       "warn claude: " + bin + " cannot run in the workers' sandbox: no such option --version (status 3) (set "
       "hub.claude.bin to a program the sandbox shows, that runs nothing from /tmp or a hidden folder)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(bin, c.script, 0755);
    write_file(io.paths.settings_file(),
               fmt::format("version = 1\n[hub.claude]\nbin = \"{}\"\nrun_unisolated = {}\n", bin, c.unisolated), 0600);
    Ran r = doctor();
    const auto at = r.out.find("claude: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Backs up five characters over the verdict column ("ok   " or "warn ") and takes through the
    // end of the claude line.
    EXPECT_EQ(r.out.substr(at - 5, r.out.find('\n', at) + 1 - (at - 5)), c.row);
    // Only the claude row can change between cases, so it alone sets the exit status.
    EXPECT_EQ(r.status, c.row.starts_with("ok") ? 0 : 1) << r.out;
  }
}

// Appends the newline that ends each request and reply on the wire.
std::string line(const std::string& json) { return json + "\n"; }

TEST_F(Commands, McpAnswersInOrderThroughTheHub) {
  // One scripted reply per approve call that reaches the hub, used in order.
  FakeApp hub(socket());
  hub.reply(FakeReply::line(R"({"ok":true,"data":{"allow":true,"message":""}})"));
  hub.reply(FakeReply::line(R"({"ok":true,"data":{"allow":false,"message":"the owner said no"}})"));
  hub.reply(FakeReply::line(R"({"ok":false,"error":"too busy"})"));
  hub.reply(FakeReply::line(R"({"ok":true,"data":{"allow":"yes"}})"));
  // The non-JSON line, the blank line and the notification get no answer; ping is answered without
  // asking the hub.
  const std::string input =
      line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"}}}})") +
      "not json\n\n" +
      line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":"/x"}}}})") +
      line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") +
      line(R"({"jsonrpc":"2.0","id":"p","method":"ping"})") +
      line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Edit"}}})") +
      line(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Edit","input":[1]}}})") +
      line(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"approve","arguments":{"input":{}}}})");
  // The first --conversation wins: every request carries c_42.
  auto r = mcp({"--conversation", "c_42", "--conversation", "c_other"}, input);
  EXPECT_EQ(r.status, 0);
  // An allowed call echoes its input as updatedInput; the hub's error becomes the denial message;
  // id 4, which gets the fourth reply, whose allow is not a boolean, is given the default denial;
  // a call without a tool name is refused without asking the hub.
  EXPECT_EQ(r.out,
            line(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"ls\"}}"}]}})") +
            line(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"the owner said no\"}"}]}})") +
            line(R"({"jsonrpc":"2.0","id":"p","result":{}})") +
            line(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"too busy\"}"}]}})") +
            line(R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"The owner did not approve this.\"}"}]}})") +
            line(R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"no tool named\"}"}]}})"));
  // Exactly four calls reached the hub; id 5 did not.
  EXPECT_TRUE(hub.wait_for_connections(4));
  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], line(R"({"cmd":"approval-request","conversation":"c_42","tool":"Bash","input":{"command":"ls"}})"));
  // A call with no input sends input as null.
  EXPECT_EQ(requests[2], line(R"({"cmd":"approval-request","conversation":"c_42","tool":"Edit","input":null})"));
}

TEST_F(Commands, McpSaysNoWhenTheHubCannotBeTrusted) {
  const std::string call =
      line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{}}}})");
  // Digs the approve answer out of the one reply line, checks it denies, and returns its message.
  auto deny_message = [](const std::string& out) {
    auto reply = qm::proto::json_value_from_str(out).value();
    auto text = reply.find("result")->find("content")->as_array()[0].find("text")->as_string();
    auto answer = qm::proto::json_value_from_str(text).value();
    EXPECT_EQ(answer.find("behavior")->as_string(), "deny");
    return answer.find("message")->as_string();
  };
  auto r = mcp({"--conversation", "c_1"}, call);
  // With no hub the answer is a denial whose message carries the reason the hub could not be
  // reached.
  EXPECT_EQ(deny_message(r.out), "the hub cannot be reached, so the answer is no (the hub is not running (" + socket() +
                                     ": " + qm::base::os_error_text(ENOENT) + "))");

  // A server of another user hears nothing and its yes counts for nothing.
  if (!qm::testing::running_as_root()) GTEST_FAIL() << "this test drops to another uid and needs root";
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(io.paths.runtime.c_str(), 0777);
  // A server under another uid, answering yes on the hub's socket path.
  pid_t server = qm::testing::serve_once_as(qm::testing::kNobody, socket(),
                                            R"({"ok":true,"data":{"allow":true,"message":""}})");
  r = mcp({"--conversation", "c_1"}, call);
  // The client does not take the other user's server as the hub and denies.
  EXPECT_TRUE(deny_message(r.out).starts_with("the hub cannot be reached, so the answer is no (")) << r.out;
  ::kill(server, SIGTERM);
  // serve_once_as's exit status 1 would mean the client wrote a request to it.
  EXPECT_NE(qm::testing::reap_child(server), 1) << "the client wrote to a server of another user";
}

// A real admin socket served inside the test process, with the conversations of a fixture hub.
TEST_F(Commands, InsideTheHubsOwnProcessTree) {
  testing::HubFixture f;
  auto hub = f.make();
  ASSERT_TRUE(hub);
  auto handler = std::make_shared<const AdminHandler>(
      [conversations = f.conversations](const qm::proto::AdminRequest& request, std::optional<uint32_t> peer) {
        return handle_admin_request(*conversations, request, peer);
      });
  auto server = start_admin_socket(handler, socket());
  ASSERT_TRUE(server) << server.error();

  // cut is accepted from this process and cuts the hub.
  auto r = admin({"cut"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"cut\": true\n}\n");
  EXPECT_TRUE(hub->is_cut());

  // This process is the hub here, so it is refused what a worker of the hub would be.
  const std::string refusal = "qm-hub: " + qm::agents::peer_refusal_text(qm::agents::PeerRefusal::Worker) + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"uncut"}, {"pair", "device"}, {"shutdown"}}) {
    r = admin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
  }
  // None of the refused requests changed the hub: it stays cut and is not stopping.
  EXPECT_TRUE(hub->is_cut());
  EXPECT_FALSE(hub->is_stopping());

  // A worker asking about a conversation the hub does not hold is told no.
  r = mcp({"--conversation", "c_gone"},
          line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":"/x"}}}})"));
  // A conversation the hub does not hold is denied with that reason.
  EXPECT_EQ(r.out,
            line(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"the conversation is not open\"}"}]}})"));
}

TEST(McpServe, MethodsAndIds) {
  // mcp_serve called directly, with a counting ask function in place of the hub.
  McpContext context{"c_1", "/nowhere"};
  int asked = 0;
  AskHub ask = [&](const McpContext&, const std::string&, const Value&) {
    ++asked;
    return HubAnswer{true, ""};
  };
  // Parses one request, serves it and prints the reply as JSON, or "none" when there is no reply.
  auto serve = [&](const std::string& request) -> std::string {
    auto reply = mcp_serve(qm::proto::json_value_from_str(request).value(), context, ask);
    return reply ? qm::proto::to_json(*reply) : "none";
  };
  const std::string default_init =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"qm-hub","version":"0.1.0"}}})";
  // initialize echoes a string protocolVersion, even an empty one, and falls back to the default
  // otherwise; without an id, methods starting "notifications/", empty, non-string or missing
  // methods and non-objects get no reply; a null id is answered, and the reply is always jsonrpc
  // 2.0; tool names are case-sensitive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2099-01-01","capabilities":{"tools":{}},"serverInfo":{"name":"qm-hub","version":"0.1.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"","capabilities":{"tools":{}},"serverInfo":{"name":"qm-hub","version":"0.1.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":7}})", default_init},
      {R"({"id":1,"method":"initialize"})", default_init},
      {R"({"method":"ping"})", "none"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"x","method":"ping","jsonrpc":"1.0"})", R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {R"({"id":1,"method":"notifications/cancelled"})", "none"},
      {R"({"id":1,"method":"notificationsx"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":1,"method":""})", "none"},
      {R"({"id":1,"method":3})", "none"},
      {R"({"id":1})", "none"},
      {R"([1,2])", "none"},
      {R"({"id":1,"method":"tools/call","params":{"name":"Approve"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"approve"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"no tool named\"}"}]}})"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(serve(request), reply) << request;
  // None of these reached the hub: only an approve call with arguments asks it.
  EXPECT_EQ(asked, 0);

  // A call without an id still asks, and answers nothing.
  EXPECT_EQ(serve(R"({"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash"}}})"), "none");
  EXPECT_EQ(asked, 1);

  // tools/list ignores the cursor and lists the single approve tool with its schema.
  auto tools = qm::proto::json_value_from_str(serve(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})")).value();
  EXPECT_EQ(qm::proto::to_json(*tools.find("result")),
            R"({"tools":[{"name":"approve","description":"Ask the owner whether a tool call may run. Used by Claude Code as the permission prompt tool; not meant to be called directly.","inputSchema":{"type":"object","properties":{"tool_name":{"type":"string","description":"The tool Claude wants to run."},"input":{"type":"object","description":"Its input."},"tool_use_id":{"type":"string"}},"required":["tool_name","input"]}}]})");
}

}  // namespace
}  // namespace qm::hub
