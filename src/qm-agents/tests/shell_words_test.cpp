#include "qm-agents/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>

#include "linear_time_test.hpp"

namespace qm::agents {
namespace {

// The words bash makes of a line: it runs printf '%s\0' over them in a clean environment.
Words bash_words(std::string_view line) {
  std::string script = "printf '%s\\0' " + std::string(line);
  std::string quoted = "'";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += '\'';
  std::string command = "env -i LC_ALL=C.UTF-8 /bin/bash --norc --noprofile -c " + quoted;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
  Words words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      words.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

Words our_words(std::string_view line) {
  ShellReading r = shell_reading(line);
  Words all;
  for (const auto& s : r.stages) all.insert(all.end(), s.words.begin(), s.words.end());
  return all;
}

TEST(ShellReading, WordsAsBashMakesThem) {
  // Every line is also the expected words, checked against bash itself.
  struct Case {
    std::string_view line;
    Words words;
  };
  const Case cases[] = {
      {R"(q\m-hub admin)", {"qm-hub", "admin"}},
      {R"(qm-h''ub "a b" c)", {"qm-hub", "a b", "c"}},
      {R"(a'b'"c"d)", {"abcd"}},
      {R"($'\x72\x6d' $'a\tb' $'\101\102' $'\u00e9' $'it\'s' $'\e[0m')", {"rm", "a\tb", "AB", "é", "it's", "\x1b[0m"}},
      {R"("a\b" "a\$b" "a\"b" 'a\b' a\ b)", {"a\\b", "a$b", "a\"b", "a\\b", "a b"}},
      {R"(a{b,c}d {x,y{1,2}} {a} '{a,b}' {,-rf})", {"abd", "acd", "x", "y1", "y2", "{a}", "{a,b}", "-rf"}},
      {R"(rm${IFS}-rf${IFS}x $IFS"a${IFS}b")", {"rm", "-rf", "x", "a \t\nb"}},
      {R"('' "" a"" $"x" \$HOME '$HOME')", {"", "", "a", "x", "$HOME", "$HOME"}},
      {R"(--o=x '-c' \-rf)", {"--o=x", "-c", "-rf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_words(c.line), c.words) << c.line;
    EXPECT_EQ(our_words(c.line), c.words) << c.line;
  }
}

TEST(ShellReading, UnknownPartsAndStages) {
  struct Case {
    std::string_view line;
    Words words;
  };
  const std::string text(1, kAnyText);
  const std::string name(1, kAnyName);
  const std::string one(1, kAnyChar);
  const std::string output(1, kAnyOutput);
  const Case cases[] = {
      // variables and substitutions are unknown text; the home folder is named as the rules name it
      {"a$X \"$HOME\" ${HOME}/x", {"a" + text, "~", "~/x"}},
      // the commands inside are stages of their own, each as it ends
      {"x$(date)y `id` <(ls)", {"date", "id", "ls", "x" + output + "y", output, output}},
      // globs: quoted they are plain characters
      {"*.c ?x [ab]c '*' [ x]", {name + ".c", one + "x", one + "c", "*", "[", "x]"}},
      {"{1..9}", {name}},
  };
  for (const auto& c : cases) EXPECT_EQ(our_words(c.line), c.words) << c.line;

  ShellReading r = shell_reading("a | b; c && d\ne");
  ASSERT_EQ(r.stages.size(), 5u);
  EXPECT_TRUE(r.stages[1].piped);
  EXPECT_FALSE(r.stages[2].piped);
}

// The raw reading and the shell's words are two views of one scan of the operators: for lines of
// plain words both end stages, and mark pipes, at the same places.
TEST(ShellReading, OperatorsEndStagesAsTheRawReadingDoes) {
  const std::string_view lines[] = {"a; b",      "a & b", "a && b || c", "a | b | c",  "a |\n  b", "a\n\nb",
                                    "a &&\nb",   "a |& b", "a;;b",       "a&b|c d",    "\na\n",    "a | b\n c",
                                    " ; && || \n", "a |;b", "a||b|c"};
  for (std::string_view line : lines) {
    const CommandTokens raw = tokenize_command(line);
    const ShellReading shell = shell_reading(line);
    ASSERT_EQ(shell.stages.size(), raw.stages.size()) << line;
    for (std::size_t i = 0; i < raw.stages.size(); ++i) {
      EXPECT_EQ(shell.stages[i].words, raw.stages[i].words) << line;
      EXPECT_EQ(shell.stages[i].piped, raw.stages[i].piped) << line;
    }
  }
}

// The commands nested in a line are the same for the raw nested reading and the shell's words:
// the shell's last stage is the line's own, and its other stages show each inner command's
// output as an unknown word.
TEST(ShellReading, NestedCommandsAreTheRawNestedReadings) {
  const std::string_view lines[] = {"echo $(a | b) x", "x `a; b` y", "diff <(a) >(b)", "echo \"$(a |\n b)\"",
                                    "a $(b $(c) d)", "x $(a && b || c)"};
  for (std::string_view line : lines) {
    const CommandTokens raw = nested_commands(line);
    const ShellReading shell = shell_reading(line);
    ASSERT_EQ(shell.stages.size(), raw.stages.size() + 1) << line;
    for (std::size_t i = 0; i < raw.stages.size(); ++i) {
      Words known;
      for (const auto& w : shell.stages[i].words)
        if (w != std::string(1, kAnyOutput)) known.push_back(w);
      EXPECT_EQ(known, raw.stages[i].words) << line;
      EXPECT_EQ(shell.stages[i].piped, raw.stages[i].piped) << line;
    }
  }
}

TEST(ShellReading, WhatAWordCouldBe) {
  const std::string w = std::string("/bin/r") + kAnyChar;   // /bin/r?
  const std::string g = std::string("q") + kAnyName + "-hub";  // q*-hub
  const std::string v = std::string("r") + kAnyText;           // r$X
  const std::string s = std::string("~/.ss") + kAnyChar + "/id_" + kAnyName;
  EXPECT_TRUE(could_equal(w, "/bin/rm"));
  EXPECT_FALSE(could_equal(w, "/bin/rmx"));
  EXPECT_TRUE(could_equal(g, "qm-hub"));
  EXPECT_FALSE(could_equal(g, "qm-hu"));
  EXPECT_TRUE(could_equal(v, "rm"));
  EXPECT_TRUE(could_begin(v, "reboot"));
  // Running text: a glob fills the inside of a match but does not make one up, and a variable
  // reads as empty.
  EXPECT_TRUE(could_contain(s, "/.ssh/"));
  EXPECT_FALSE(could_contain(std::string(1, kAnyName) + ".json", "secrets.json"));
  EXPECT_FALSE(could_contain("a" + std::string(1, kAnyText), "/v1/ws"));
  EXPECT_TRUE(could_contain("/v" + std::string(1, kAnyText) + "1/ws", "/v1/ws"));
  EXPECT_TRUE(could_equal_inside(std::string("reb") + kAnyChar + kAnyChar + "t", "reboot"));
  EXPECT_FALSE(could_equal_inside(std::string("r") + kAnyText, "rm"));
  EXPECT_TRUE(wholly_unknown(std::string(1, kAnyText) + kAnyName));
  EXPECT_FALSE(wholly_unknown(""));
}

TEST(ShellReading, LinearTime) {
  for (std::string_view unit : {"'a'*?\"b\"[c]{d,e}$'\\x41' ", "{a,", "{", "${", "$'", "[", "a''b", "$(", "`", "\\"}) {
    expect_linear_text(unit, unit, kMebibyte / 32, [](const std::string& text) { (void)shell_reading(text); });
  }
}

}  // namespace
}  // namespace qm::agents
