// Secret references resolved for real: files and a FIFO in a temporary tree, a credentials
// directory, environment variables, and a vault stand-in run as a child process.
#include "qm-hub/net/secret_ref.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "stand_in.hpp"
#include "test_support.hpp"
#include "timing.hpp"

namespace qm::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "s3cret-Token";

// A set `secret` means resolution must succeed with exactly that string; otherwise it must fail
// with `error` as the whole message.
struct Expect {
  std::optional<std::string> secret;  // else the error
  std::string error;
};

Expect ok(std::string s) { return {std::move(s), {}}; }
Expect err(std::string e) { return {std::nullopt, std::move(e)}; }

// The exact error for a file that is not owned by the caller or that grants any read to group or
// others: 0640 and 0604 fail below, while 0600, 0400 and 0700 pass.
std::string must_belong(const std::string& path) {
  return path + " must belong to you and be readable by you alone (chmod 600): a secret in a file others can read is "
                "not a secret";
}

// Every reference form is resolved once, and the result or error is compared in full, in a single
// temporary tree and environment.
TEST(ResolveSecret, Table) {
  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  const std::string calls = dir / "vault-calls";
  qm::testing::write_stand_in(dir / "vault", calls, std::string("printf '") + kSecret + "'\n");
  env.set("QM_KELVANE_VAULT_BIN", dir / "vault");
  env.set("HOME", "/home/owner");
  // An empty variable and an unset one must both give "not set".
  env.set("QM_T_EMPTY", "");
  env.set("QM_T_UNSET", std::nullopt);
  env.set("QM_T_SECRET", std::string("  ") + kSecret + "\r\n");

  // The chmod after write_file makes the file's mode exactly the one given, so each case tests the
  // bits it names.
  auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir / name;
    qm::testing::write_file(path, content, mode);
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Trailing line ends are stripped but spaces are kept: "  s3cret-Token \r\n\r\n" resolves to "
  // s3cret-Token ".
  const std::string secret_line = std::string("  ") + kSecret + " \r\n\r\n";
  const std::string p0640 = file("g", secret_line, 0640);
  const std::string p0604 = file("o", secret_line, 0604);
  const std::string p0600 = file("ok600", secret_line, 0600);
  const std::string p0400 = file("ok400", kSecret, 0400);
  const std::string p0700 = file("ok700", std::string(kSecret) + "\n", 0700);
  // A file holding only a line end gives an empty secret, unlike an empty variable, which is an
  // error.
  const std::string empty = file("empty", "\r\n", 0600);
  const std::string bad_utf8 = file("bytes", "\xff\xfe", 0600);
  const std::string fifo = dir / "fifo";
  // Nobody ever opens the FIFO for writing, so a resolver that opened it blindly would block; the
  // time check in `check` catches that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir / "creds";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // The credential file is 0644 and still resolves below, so the owner-only rule shown for `file:`
  // is not applied inside the credentials directory.
  qm::testing::write_file(directory + "/token", std::string(kSecret) + "\r\n", 0644);
  // A symlink is followed, and the check applies to the 0600 file it points to.
  ASSERT_EQ(::symlink(p0600.c_str(), (dir / "link").c_str()), 0);

  struct Case {
    std::string reference;
    Expect expect;
  };
  // The reference itself is trimmed of surrounding whitespace, but an `env:` value comes back
  // untrimmed. The prefix is case-sensitive, the quoted reference is escaped, and `vault:` without
  // a slash is rejected before any program runs.
  std::vector<Case> cases = {
      {" env:HOME ", ok("/home/owner")},
      {"env:QM_T_SECRET", ok(std::string("  ") + kSecret + "\r\n")},  // exactly as it is
      {"env:QM_T_EMPTY", err("env:QM_T_EMPTY: not set")},
      {"\tenv:QM_T_UNSET\n", err("env:QM_T_UNSET: not set")},
      {"Vault:x/y", err("\"Vault:x/y\" is not a secret reference (vault:<service>/<name>, file:<path>, cred:<name> or "
                        "env:<NAME>)")},
      {"token\n\"x", err("\"token\\n\\\"x\" is not a secret reference (vault:<service>/<name>, file:<path>, "
                         "cred:<name> or env:<NAME>)")},
      {"vault:telegram", err("vault:telegram: a vault reference is vault:<service>/<name>")},
      {"file:" + p0640, err(must_belong(p0640))},
      {"file:" + p0604, err(must_belong(p0604))},
      {"file:" + p0600, ok(std::string("  ") + kSecret + " ")},
      {"file:" + p0400, ok(kSecret)},
      {"file:" + p0700, ok(kSecret)},
      {"file:" + dir / "link", ok(std::string("  ") + kSecret + " ")},
      {"file:" + empty, ok("")},
      {"file:" + bad_utf8, err(bad_utf8 + ": the file is not valid UTF-8")},
      {"file:" + fifo, err(fifo + ": not a regular file")},
      {"file:" + dir.path(), err(dir.path() + ": Is a directory")},
      {"file:" + dir / "missing", err(dir / "missing" + ": No such file or directory")},
      {"cred:token", err("cred:token: this process has no systemd credentials")},
  };
  // Only root can chown, so this case runs only as root: a 0600 file owned by someone else is
  // refused the same way as a readable one.
  if (qm::testing::running_as_root()) {
    const std::string theirs = file("theirs", secret_line, 0600);
    ASSERT_EQ(::chown(theirs.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    cases.push_back({"file:" + theirs, err(must_belong(theirs))});
  }

  // Each resolution must finish within kLateness, and no error may leak the secret text.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.reference);
    const auto started = std::chrono::steady_clock::now();
    auto got = resolve_secret(c.reference);
    EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness);  // the FIFO above all
    if (c.expect.secret) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.expect.secret);
    } else {
      // On an unexpected success, the failure message shows what was resolved.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.expect.error);
      EXPECT_THAT(got.error(), Not(HasSubstr(kSecret)));
    }
  };
  for (const auto& c : cases) check(c);
  // Nothing above is a vault reference with a name: the vault never ran.
  EXPECT_FALSE(::access(calls.c_str(), F_OK) == 0);

  // Once CREDENTIALS_DIRECTORY is set, `cred:` names resolve inside it. Names that contain a slash
  // or are "..", which could leave the directory, are refused before any lookup.
  env.set("CREDENTIALS_DIRECTORY", directory);
  for (const Case& c : std::vector<Case>{
           {"cred:token", ok(kSecret)},
           {"cred:../x", err("cred:../x: not a credential name")},
           {"cred:a/b", err("cred:a/b: not a credential name")},
           {"cred:..", err("cred:..: not a credential name")},
           {"cred:missing", err("cred:missing: No such file or directory")},
       })
    check(c);
}

class Vault : public ::testing::Test {
 protected:
  void SetUp() override { env.set("QM_KELVANE_VAULT_BIN", program); }
  // A stand-in that records its arguments, standard streams and one variable, then runs `body`.
  void stand_in(const std::string& body) {
    qm::testing::write_stand_in(program, calls,
                                "readlink /proc/self/fd/0 /proc/self/fd/2 > '" + dir / "streams" +
                                    "'\nprintf '%s' \"$QM_T_MARK\" > '" + dir / "mark" + "'\n" + body);
  }
  std::vector<std::string> call_lines() {
    std::vector<std::string> lines;
    std::string all = qm::testing::read_file(calls);
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  qm::testing::TempDir dir;
  qm::testing::EnvGuard env;
  std::string program = dir / "kelvane-vault-stand-in";
  std::string calls = dir / "calls";
};

TEST_F(Vault, CalledWithTheNameAndServiceAndNothingOnItsOtherStreams) {
  env.set("QM_T_MARK", "inherited");
  stand_in(std::string("printf '") + kSecret + " \\r\\n'\n");
  auto got = resolve_secret("vault:telegram/bot");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::string(kSecret) + " ");
  // The vault is asked as "get <name> --service <service> --reveal".
  EXPECT_THAT(call_lines(), ::testing::ElementsAre("get bot --service telegram --reveal"));
  // Both stdin and stderr point at /dev/null, so only stdout reaches the resolver.
  EXPECT_EQ(qm::testing::read_file(dir / "streams"), "/dev/null\n/dev/null\n");
  // The child inherits the caller's environment.
  EXPECT_EQ(qm::testing::read_file(dir / "mark"), "inherited");

  // The name keeps any further slash; either part may be empty.
  ASSERT_TRUE(resolve_secret("vault:/a/b").has_value());
  // The split is at the first slash: "vault:/a/b" gives an empty service and the name "a/b".
  EXPECT_EQ(call_lines().back(), "get a/b --service  --reveal");
}

// Every way of producing no usable secret gives the same message, carrying the exit status, with
// -1 for a killed program. That includes whitespace-only output, a secret with exit 1, invalid
// UTF-8 and over-long output.
TEST_F(Vault, NoSecretGivesTheExitCode) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"printf ' \\r\\n\\t'\n", "the vault has no vault:telegram/bot (kelvane-vault exited 0)"},
      {std::string("printf '") + kSecret + "'\nexit 1\n", "the vault has no vault:telegram/bot (kelvane-vault exited 1)"},
      {"kill -KILL $$\n", "the vault has no vault:telegram/bot (kelvane-vault exited -1)"},
      {"printf '\\377\\376'\n", "the vault has no vault:telegram/bot (kelvane-vault exited 0)"},
      // More than 64 KiB: a cut secret is no secret.
      {"head -c 70000 /dev/zero | tr '\\0' 'x'\n", "the vault has no vault:telegram/bot (kelvane-vault exited 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in(c.body);
    auto got = resolve_secret(" vault:telegram/bot ");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(Vault, AGrandchildHoldingTheOutputDoesNotHoldTheCall) {
  stand_in(std::string("sleep 30 &\necho $! > '") + dir / "grandchild" + "'\nprintf '" + kSecret + "'\n");
  const auto started = std::chrono::steady_clock::now();
  auto got = resolve_secret("vault:telegram/bot");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, kSecret);
  EXPECT_LT(std::chrono::steady_clock::now() - started, qm::testing::kLateness);  // not the grandchild's 30 s
  const pid_t grandchild = std::stoi(qm::testing::read_file(dir / "grandchild"));
  EXPECT_TRUE(qm::testing::wait_process_not_running(grandchild, qm::testing::kLateness));
}

TEST_F(Vault, ASleeperIsEndedAfterFifteenSecondsWithItsGroup) {
  stand_in(std::string("sleep 30 &\necho $! > '") + dir / "grandchild" + "'\necho $$ > '" + dir / "pid" +
           "'\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto got = resolve_secret("vault:telegram/bot");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), program + " did not answer for vault:telegram/bot");
  // "did not answer" is the time-out's own error: the sleeper would have ended by itself at 30 s.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 15s + qm::testing::kLateness);
  for (const char* name : {"pid", "grandchild"}) {
    const pid_t pid = std::stoi(qm::testing::read_file(dir / name));
    EXPECT_TRUE(qm::testing::wait_process_not_running(pid, qm::testing::kLateness)) << name;
  }
}

// With no override, the program is searched on PATH. The relative entry and the empty entry are
// skipped even though the current directory is set to make them match. The non-executable file is
// skipped too, so the lookup ends as "not found".
TEST_F(Vault, TheProgramIsFoundOnlyInAbsolutePathEntries) {
  env.set("QM_KELVANE_VAULT_BIN", std::nullopt);
  const std::string rel = dir / "rel";
  const std::string abs = dir / "abs";
  ASSERT_EQ(::mkdir(rel.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(abs.c_str(), 0755), 0);
  qm::testing::write_stand_in(rel + "/kelvane-vault", dir / "relative-ran", "printf x\n");
  // Not executable: not a program either.
  qm::testing::write_file(abs + "/kelvane-vault", "#!/bin/sh\nprintf x\n", 0644);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  env.set("PATH", "rel::" + abs);
  auto got = resolve_secret("vault:telegram/bot");
  // Moving back before asserting means a failed assertion cannot leave the test process in the
  // temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot run kelvane-vault for vault:telegram/bot: No such file or directory (os error 2)");
  EXPECT_NE(::access((dir / "relative-ran").c_str(), F_OK), 0);

  // After the executable is written into the absolute entry, it is found, because an empty
  // override is treated as unset.
  env.set("QM_KELVANE_VAULT_BIN", "");  // empty counts as unset
  qm::testing::write_stand_in(abs + "/kelvane-vault", calls, "printf found\n");
  auto found = resolve_secret("vault:telegram/bot");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, "found");
}

// A worker runs as the owner's user: a vault program it could write (its ~/.local/bin first on
// PATH) is never run, whether found on PATH or named by QM_KELVANE_VAULT_BIN.
TEST_F(Vault, AProgramTheOwnersUserCouldWriteIsNeverRun) {
  // The test needs root so that it can give the planted folder and program to uid 1000.
  ASSERT_TRUE(qm::testing::running_as_root()) << "the planted folder is given to another user: run as root";
  env.set("QM_KELVANE_VAULT_BIN", std::nullopt);
  const std::string planted = dir / "home-local-bin";
  const std::string system = dir / "system-bin";
  ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);
  qm::testing::write_stand_in(planted + "/kelvane-vault", dir / "planted-ran", "printf planted\n");
  ASSERT_EQ(::chown(planted.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((planted + "/kelvane-vault").c_str(), 1000, 1000), 0);
  const std::string refused = "cannot run kelvane-vault for vault:telegram/bot: refused " + planted +
                              "/kelvane-vault: " + planted +
                              " belongs to uid 1000, not root (a program run outside the workers' sandbox must be "
                              "one only root can change)";

  // Only the planted one: refused, and said so.
  env.set("PATH", planted + ":" + dir / "nothing");
  auto got = resolve_secret("vault:telegram/bot");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), refused);
  // The system's one after it is the one that runs.
  qm::testing::write_stand_in(system + "/kelvane-vault", calls, "printf system\n");
  // A refused entry is skipped, and the next acceptable one on PATH runs.
  env.set("PATH", planted + ":" + system);
  got = resolve_secret("vault:telegram/bot");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "system");
  // Named by the environment: an absolute path, checked the same way.
  env.set("QM_KELVANE_VAULT_BIN", planted + "/kelvane-vault");
  got = resolve_secret("vault:telegram/bot");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot run " + planted + "/kelvane-vault for vault:telegram/bot: refused " + planted +
                             "/kelvane-vault: " + planted +
                             " belongs to uid 1000, not root (a program run outside the workers' sandbox must be "
                             "one only root can change)");
  // A relative override is refused outright.
  env.set("QM_KELVANE_VAULT_BIN", "home-local-bin/kelvane-vault");
  got = resolve_secret("vault:telegram/bot");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), HasSubstr("it is not an absolute path"));
  // The planted program never ran in any of the attempts above.
  EXPECT_NE(::access((dir / "planted-ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qm::hub
