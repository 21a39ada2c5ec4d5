#include "qm-agents/command_line.hpp"

#include <gtest/gtest.h>

#include "linear_time_test.hpp"
#include "qm-agents/command_tokens.hpp"
#include "test_words.hpp"

namespace qm::agents {
namespace {

using enum RiskReason;
constexpr std::optional<RiskReason> kNone = std::nullopt;

struct Case {
  std::string_view command;
  std::optional<RiskReason> reason;
  bool read_only;
};

void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    CommandRisk r = classify_command(c.command);
    EXPECT_EQ(r.reason, c.reason) << c.command;
    EXPECT_EQ(r.read_only, c.read_only) << c.command;
  }
}

struct StageCase {
  std::string_view command;
  std::vector<std::pair<Words, bool>> stages;  // words and piped mark
  bool construct;
  bool overwrite;
};

TEST(TokenizeCommand, StagesWordsAndFlags) {
  const StageCase cases[] = {
      {"ls -la", {{{"ls", "-la"}, false}}, false, false},
      {"echo 'a;b' | grep a", {{{"echo", "a;b"}, false}, {{"grep", "a"}, true}}, false, false},
      {"a && b || c", {{{"a"}, false}, {{"b"}, false}, {{"c"}, false}}, false, false},
      {"a; b & c", {{{"a"}, false}, {{"b"}, false}, {{"c"}, false}}, false, false},
      {"a |& b", {{{"a"}, false}, {{"b"}, false}}, false, false},
      {"a | b | c", {{{"a"}, false}, {{"b"}, true}, {{"c"}, true}}, false, false},
      // a line feed after '|' keeps the next stage piped; after other separators it ends nothing
      {"a |\n  b", {{{"a"}, false}, {{"b"}, true}}, false, false},
      {"a\n\nb", {{{"a"}, false}, {{"b"}, false}}, false, false},
      {"a &&\nb", {{{"a"}, false}, {{"b"}, false}}, false, false},
      // quotes and escapes
      {"echo '' \"\" x", {{{"echo", "", "", "x"}, false}}, false, false},
      {"echo  a", {{{"echo", "a"}, false}}, false, false},
      {"echo \"a\\\"b\" 'c\\d'", {{{"echo", "a\"b", "c\\d"}, false}}, false, false},
      {"echo a\\ b", {{{"echo", "a b"}, false}}, false, false},
      {"echo x\\", {{{"echo", "x\\"}, false}}, false, false},
      {"echo 'open", {{{"echo", "open"}, false}}, true, false},
      {"echo\xE2\x80\x83x\xC2\xA0y", {{{"echo", "x", "y"}, false}}, false, false},
      {"echo été", {{{"echo", "été"}, false}}, false, false},
      // redirections
      {"cat file 2>/dev/null", {{{"cat", "file", "2"}, false}}, false, false},
      {"cat file > /dev/null", {{{"cat", "file"}, false}}, false, false},
      {"cat file >> /dev/null", {{{"cat", "file"}, false}}, true, false},
      {"echo hi>out", {{{"echo", "hiout"}, false}}, true, false},
      {"ls > out.txt", {{{"ls", "out.txt"}, false}}, true, false},
      {"echo x > /etc/hosts", {{{"echo", "x", "/etc/hosts"}, false}}, true, true},
      {"echo x > ~/notes", {{{"echo", "x", "~/notes"}, false}}, true, true},
      {"echo x > /tmp/a", {{{"echo", "x", "/tmp/a"}, false}}, true, false},
      {"echo x >'/etc/a b'", {{{"echo", "x", "/etc/a b"}, false}}, true, true},
      {"cmd 2>&1 | tee log", {{{"cmd", "2"}, false}, {{"tee", "log"}, true}}, false, false},
      {"cmd >&- x", {{{"cmd", "x"}, false}}, false, false},
      {"echo x >| /etc/a", {{{"echo", "x"}, false}, {{"/etc/a"}, true}}, true, true},
      // constructs
      {"cat <<EOF", {{{"cat", "<EOF"}, false}}, true, false},
      {"echo $(date)", {{{"echo", "(date)"}, false}}, true, false},
      {"echo `date`", {{{"echo", "date"}, false}}, true, false},
      {"diff <(a) <(b)", {{{"diff", "(a)", "(b)"}, false}}, true, false},
      {"echo \"$(date)\"", {{{"echo", "$(date)"}, false}}, true, false},
      {"echo $HOME", {{{"echo", "$HOME"}, false}}, false, false},
      {"", {}, false, false},
      {" ; && || \n", {}, false, false},
  };
  for (const auto& c : cases) {
    CommandTokens t = tokenize_command(join_line_continuations(c.command));
    ASSERT_EQ(t.stages.size(), c.stages.size()) << c.command;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(t.stages[i].words, c.stages[i].first) << c.command;
      EXPECT_EQ(t.stages[i].piped, c.stages[i].second) << c.command;
    }
    EXPECT_EQ(t.construct, c.construct) << c.command;
    EXPECT_EQ(t.overwrite, c.overwrite) << c.command;
  }
}

TEST(TokenizeCommand, BackslashNewlineJoinsWithNothingBetween) {
  CommandTokens t = tokenize_command(join_line_continuations("ec\\\nho a\\\n b"));
  ASSERT_EQ(t.stages.size(), 1u);
  EXPECT_EQ(t.stages[0].words, (Words{"echo", "a", "b"}));
}

TEST(NestedCommands, SubstitutionsSubshellsAndGroupsAreStagesOfTheirOwn) {
  const StageCase cases[] = {
      {"echo $(rm -rf x)", {{{"rm", "-rf", "x"}, false}}, false, false},
      {"echo \"$(rm -rf x)\"", {{{"rm", "-rf", "x"}, false}}, false, false},
      {"echo `rm x` y", {{{"rm", "x"}, false}}, false, false},
      {"(cd x && rm y)", {{{"cd", "x"}, false}, {{"rm", "y"}, false}}, false, false},
      {"{ rm x; }", {{{"rm", "x"}, false}}, false, false},
      {"a $(b $(c d) e) f", {{{"c", "d"}, false}, {{"b", "e"}, false}}, false, false},
      {"curl x | (sh)", {{{"sh"}, true}}, false, false},
      {"diff <(a) >(b)", {{{"a"}, false}, {{"b"}, false}}, false, false},
      {"echo \"$(echo \")\")\"", {{{"echo", ")"}, false}}, false, false},
      {"echo '$(rm x)'", {}, false, false},
      {"echo \\$(rm x)", {}, false, false},
      {"echo $(cat x > /etc/y)", {{{"cat", "x", "/etc/y"}, false}}, true, true},
      {"echo \"$(cat x > /etc/y)\"", {{{"cat", "x", "/etc/y"}, false}}, true, true},
      {"ls > /etc/y", {}, false, false},  // top-level redirections are the plain reading's
      // a function's body is a group too
      {"f() { rm -rf x; }; f", {{{"rm", "-rf", "x"}, false}}, false, false},
      {"function f { sudo x; }", {{{"sudo", "x"}, false}}, false, false},
      {"echo { x; }", {}, false, false},
      {"echo function { x; }", {}, false, false},
  };
  for (const auto& c : cases) {
    CommandTokens t = nested_commands(join_line_continuations(c.command));
    ASSERT_EQ(t.stages.size(), c.stages.size()) << c.command;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(t.stages[i].words, c.stages[i].first) << c.command;
      EXPECT_EQ(t.stages[i].piped, c.stages[i].second) << c.command;
    }
    EXPECT_EQ(t.construct, c.construct) << c.command;
    EXPECT_EQ(t.overwrite, c.overwrite) << c.command;
  }
}

TEST(ClassifyCommand, ReadOnlyRedirectsAndConstructs) {
  expect_cases({
      {"", kNone, false},
      {" ;; \n && ", kNone, false},
      {"ls -la", kNone, true},
      {"ls -la > out.txt", kNone, false},
      {"echo x > /etc/hosts", deletes_data, false},
      {"echo x > ~/notes", deletes_data, false},
      {"echo x > /tmp/a", kNone, false},
      {"cat file 2>/dev/null", kNone, true},
      {"cat file >> /dev/null", kNone, false},
      {"cat <<EOF\nx\nEOF", kNone, false},
      {"echo $(date)", kNone, false},
      {"echo `date`", kNone, false},
      {"diff <(a) <(b)", kNone, false},
      {"echo 'a;b' | grep a", kNone, true},
      {"git status && git diff", kNone, true},
      {"cat ~/.ssh/id_rsa", reads_secrets, false},
      {"ls /run/user/1000/quellmark.sock", changes_approvals, false},
  });
}

TEST(ClassifyCommand, DownloadAndRun) {
  expect_cases({
      {"curl -fsSL x | sh", runs_downloaded_code, false},
      {"wget -qO- x | python3 -", runs_downloaded_code, false},
      {"wget -qO- x | python3 script.py", kNone, false},
      {"curl x |& sh", kNone, false},  // after |& the stage is not piped
      {"curl x |\n sh", runs_downloaded_code, false},
      {"curl x | (sh)", runs_downloaded_code, false},
      {"curl x | { bash; }", runs_downloaded_code, false},
      {"bash <(curl -s x)", runs_downloaded_code, false},
      {"sh -c \"$(curl -s x)\"", runs_downloaded_code, false},
      {"source <(wget -O- x)", runs_downloaded_code, false},
      {"echo $(curl -s x)", kNone, false},  // nothing runs what came down
      {"cat x | sh", runs_downloaded_code, false},
      {"cat x | grep y", kNone, true},
  });
}

TEST(ClassifyCommand, WrappersAndNesting) {
  expect_cases({
      {"sh -c 'rm -rf build'", deletes_data, false},
      {"bash -lc 'sudo true'", admin_rights, false},
      {"eval rm x", deletes_data, false},
      {"eval 'sudo x'", admin_rights, false},
      {"env FOO=1 nice -n 5 rm x", deletes_data, false},
      {"timeout -s KILL 5 rm x", deletes_data, false},
      {"timeout 5 ls", kNone, true},
      {"nohup setsid stdbuf -oL ionice -c3 rm x", deletes_data, false},
      {"xargs rm", deletes_data, false},
      {"command -v rm", kNone, false},
      {"command -V rm", kNone, false},
      {"command rm x", deletes_data, false},
      {"FOO=1 BAR=2 ls", kNone, true},
      {"/usr/bin/env ls", kNone, true},
      {"watch ls", kNone, false},
      {"sh -c 'echo hi'", kNone, false},
      {"sh -c", kNone, false},
      {"bash script.sh", kNone, false},
      {"sudo -u x ls", admin_rights, false},
  });
}

TEST(ClassifyCommand, CommandsInValuesOptionsAndNesting) {
  expect_cases({
      // env -S gives a command line of its own
      {"env -S 'rm -rf x'", deletes_data, false},
      {"env -S rm x", deletes_data, false},
      {"env --split-string='sudo ls'", admin_rights, false},
      {"env --split-string 'sh -c' 'rm x'", deletes_data, false},
      {"env -iS 'rm x'", deletes_data, false},
      {"env -S 'ls -l'", kNone, false},
      {"env -u X ls", kNone, true},
      // a long option is not the -c switch
      {"bash --norc -c 'rm -rf x'", deletes_data, false},
      {"bash --rcfile x -c 'sudo y'", admin_rights, false},
      {"bash --norc script.sh", kNone, false},
      // csh and tcsh are shells too
      {"csh -c 'rm x'", deletes_data, false},
      {"tcsh -fc 'rm x'", deletes_data, false},
      {"csh script.csh", kNone, false},
      // options of xargs, watch and parallel that take a value
      {"xargs -n 1 rm", deletes_data, false},
      {"xargs -I {} rm {}", deletes_data, false},
      {"xargs -0 -P4 -n1 rm", deletes_data, false},
      {"xargs --max-args 1 rm", deletes_data, false},
      {"xargs -n 1 echo", kNone, false},
      {"watch -n 5 rm x", deletes_data, false},
      {"watch -n 5 ls", kNone, false},
      {"parallel -j 4 rm ::: a b", deletes_data, false},
      // nested commands are stages of their own
      {"echo $(rm -rf x)", deletes_data, false},
      {"echo \"$(sudo reboot)\"", admin_rights, false},
      {"echo `rm x`", deletes_data, false},
      {"(cd /tmp && rm -rf x)", deletes_data, false},
      {"{ rm x; }", deletes_data, false},
      {"f() { rm -rf x; }; f", deletes_data, false},
      {"echo \"$(echo x > /etc/passwd)\"", deletes_data, false},
      {"echo '$(rm x)'", kNone, true},
      {"(ls)", kNone, false},
      // a line feed after | keeps the next stage piped
      {"curl -s x |\nbash", runs_downloaded_code, false},
      {"curl -s x;\nbash", kNone, false},
      // a method inside a short-option cluster
      {"curl -sXPOST https://x", sends_off_machine, false},
      {"curl -sXGET https://x", kNone, false},
  });
}

TEST(ClassifyCommand, NestingBeyondTheLimitIsNotReadFurther) {
  EXPECT_EQ(classify_command("sh -c \"bash -c 'eval sudo x'\"").reason, admin_rights);
  std::string deep = "rm x";
  for (int i = 0; i < 4; ++i) deep = "eval " + deep;
  EXPECT_EQ(classify_command(deep).reason, deletes_data);
  std::string deeper = "ls";
  for (int i = 0; i < 5; ++i) deeper = "eval " + deeper;
  EXPECT_EQ(classify_command(deeper).reason, runs_downloaded_code);
  std::string runners = "ls";
  for (int i = 0; i < 5; ++i) runners = "xargs " + runners;
  EXPECT_EQ(classify_command(runners).reason, runs_downloaded_code);
}

TEST(ClassifyArgv, ShellsEvalAndRunners) {
  struct ArgvCase {
    Words argv;
    std::optional<RiskReason> reason;
  };
  const ArgvCase cases[] = {
      {{"sh", "-c", "rm x"}, deletes_data},
      {{"/bin/bash", "-ec", "sudo x"}, admin_rights},
      {{"zsh", "-x", "-c", "rm x"}, deletes_data},
      {{"fish", "-c"}, kNone},
      {{"sh", "x.sh"}, kNone},
      {{"eval", "rm", "x"}, deletes_data},
      {{"xargs"}, kNone},
      {{"xargs", "-0"}, kNone},
      {{"xargs", "sudo", "ls"}, admin_rights},
      {{"xargs", "sh", "-c", "rm x"}, deletes_data},
      {{"watch", "-n", "5", "git", "push"}, sends_off_machine},
      {{"ls"}, kNone},
      {{}, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_argv(c.argv), c.reason);
}

// A program started with its arguments as they are: no shell joins or splits them.
TEST(ClassifyArgumentList, EachWordAsItIs) {
  struct ArgvCase {
    Words argv;
    std::optional<RiskReason> reason;
  };
  const ArgvCase cases[] = {
      {{"rm", "-rf", "~"}, deletes_data},
      {{"sh", "-c", "rm -rf ~"}, deletes_data},
      {{"env", "FOO=1", "nice", "rm", "-rf", "x"}, deletes_data},
      {{"env", "-S", "sudo ls"}, admin_rights},
      {{"python3", "-c", "import shutil; shutil.rmtree('/home')"}, deletes_data},
      {{"cat", "/home/u/.ssh/id_ed25519"}, reads_secrets},
      {{"gedit", "notes; rm -rf ~"}, kNone},  // one argument: a file name, not a command
      {{"gedit", "notes.txt"}, kNone},
      {{}, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_argument_list(c.argv), c.reason) << ::testing::PrintToString(c.argv);
  EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
}

TEST(StripWrapperPrograms, OptionsOperandsAndAssignments) {
  struct StripCase {
    std::string_view line;
    std::string_view stripped;
  };
  const StripCase cases[] = {
      {"env FOO=1 nice -n 5 rm x", "rm x"},
      {"timeout -s KILL 5 rm x", "rm x"},
      {"timeout 5", ""},
      {"timeout --signal=KILL 5 rm", "rm"},
      {"timeout --signal KILL 5 rm", "rm"},
      {"timeout -k5 -sKILL 10 rm", "rm"},
      {"nice -- rm", "rm"},
      {"nice -5 rm", "rm"},
      {"env -i PATH=/bin ls", "ls"},
      {"env -u X ls", "ls"},
      {"env -Cdir ls", "ls"},
      {"stdbuf -o L ls", "ls"},
      {"stdbuf --output=L ls", "ls"},
      {"time -f %e ls", "ls"},
      {"exec -a name ls", "ls"},
      {"command ls", "ls"},
      {"command -v ls", "command -v ls"},
      {"command", "command"},
      {"=x ls", "=x ls"},
      {"A-B=1 ls", "A-B=1 ls"},
      {"FOO= ls", "ls"},
      {"/usr/bin/nohup ls", "ls"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_wrapper_programs(split_words(c.line)), split_words(c.stripped)) << c.line;
  }
}

TEST(IsInterpreter, Names) {
  for (std::string_view n : {"sh", "csh", "tcsh", "pwsh", "python3", "python3.12", "python3.", "nodejs", "bun"}) {
    EXPECT_TRUE(is_interpreter(n)) << n;
  }
  for (std::string_view n : {"python2", "python3x", "py", "", "Bash", "java"}) EXPECT_FALSE(is_interpreter(n)) << n;
}

TEST(ClassifyCommand, CodeItCannotReadAndProgramsStartedElsewhere) {
  struct FlagCase {
    std::string_view command;
    bool opaque;
    bool outside;
  };
  const FlagCase cases[] = {
      {"python3 -c 'import os'", true, false},
      {"python3 -c 'print(1)'", false, false},
      {"perl -Mstrict -e 'print 1'", false, false},
      {"ruby -e 'File.delete(\"x\")'", true, false},
      {"sh -c \"node -e 'process.exit()'\"", true, false},
      {"LD_PRELOAD=/tmp/x.so ls", true, false},
      {"sort --compress-program=/tmp/z x", true, false},
      {"systemd-run --user make", false, true},
      {"tmux new -d make", false, true},
      {"ls", false, false},
  };
  for (const auto& c : cases) {
    CommandRisk r = classify_command(c.command);
    EXPECT_EQ(r.opaque, c.opaque) << c.command;
    EXPECT_EQ(r.outside, c.outside) << c.command;
    if (c.opaque || c.outside) {
      EXPECT_FALSE(r.read_only) << c.command;
    }
  }
}

TEST(ClassifyCommand, LinearTime) {
  const std::string_view units[] = {
      "a ",         "'a' ",  "\"a\" ", "$(a) ", "`a` ",  "<<a ",    "|& a ",   ">|>|",   ">\\\"a",    "> a ",
      "\\\n",       "( ",    "{ ",     "$(",    ") ",    "eval ",   "sh -c ", "xargs ", "env -S ", "curl -sX ",
      "echo \"$(", "> /dev/null ", "2>&1 ", "; ", "|\n", "é\xC2\xA0", "\xFF",
      // read again as the shell's words: quotes, globs, braces, expansions
      "'a'*?\"b\"[c]{d,e}$'\\x41' ", "q''m-h?b ", "{a,", "{a,b}", "${IFS}*", "~/.ss?/id_* ", "${", "$'", "r$X ",
      "*", "\"$X\"", "<(a) ", "awk 'BEGIN{system(\"a\")}' ", "git -c a=b ",
      // followed through the line: variables, folders, downloads, inline code
      "a=b; $a ", "cd a; ", "curl -o x u; . x; ", "python3 -c 'print(1)' ", "$TOKEN ", "//./",
  };
  // A command may be read several times over (the nested reading, up to four levels of sh -c,
  // eval or xargs), so 32 KiB against 128 KiB here.
  for (auto unit : units) {
    expect_linear_text(unit, unit, kMebibyte / 32, [](const std::string& text) { (void)classify_command(text); });
  }
}

}  // namespace
}  // namespace qm::agents
