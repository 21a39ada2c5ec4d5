/*
 * Tests the runtime that picks a ggml plug-in directory, loads the plug-ins in it at most once,
 * refuses directories and files that another user could change, and captures ggml's log lines.
 * Directory choice, loading and ownership checks are exercised against real temporary trees.
 * Several tests need root so that they can hand files to another user. Loading reports its outcome
 * as backend names plus problem lines of the form "<dir>: <reason>". Those reasons are drawn from
 * the captured log, which is why most loading tests call install_log_hooks first. Further tests
 * pin down the shape of that log, the QM_STT_LOG echo, the fault words and how the environment is
 * read.
 */
#include "qm-stt/ggml_runtime.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>

#include "qm-stt/proc_facts.hpp"
#include "test_support.hpp"

namespace qm::stt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An EnvSource backed by a fixed map, so fault_from_env can be tested without changing the process
// environment; a name that is not in the map reads as unset.
class MapEnv final : public EnvSource {
 public:
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// create_directories leaves the mode to the umask, so the mode is set explicitly afterwards; the
// permission checks under test depend on exact mode bits.
void make_dir(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A copy of one of the test plug-ins under the name ggml looks for.
void put_plugin(const std::string& built, const std::string& dir, const std::string& as = "libggml-vulkan.so") {
  // overwrite_existing lets a directory be refilled under the same name; the following chmod gives
  // the copy a mode that passes the loader's checks unless a test spoils it.
  fs::copy_file(fmt::format("{}/{}", QM_STT_TEST_PLUGINS, built), dir + "/" + as,
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod((dir + "/" + as).c_str(), 0755), 0);
}

// Used to require that a backend name registers exactly once, not merely that it is present.
long count_of(const std::vector<std::string>& names, std::string_view name) {
  return std::count(names.begin(), names.end(), name);
}

// --- Plug-in directory -------------------------------------------------------------------

TEST(PluginDir, CandidatesInOrder) {
  // The expected order is: the environment's directory, then the lib directory beside the program,
  // then the system path, each counting only if it has a cpu/ subdirectory; the fallback comes
  // last and is not checked.
  testing::TempDir tmp;
  auto env_dir = tmp / "env", prog_root = tmp / "prefix", system = tmp / "system", fallback = tmp / "fallback";
  auto program = fs::path(prog_root) / "bin" / "qm-stt";
  auto beside = program.parent_path() / "../lib/quellmark/ggml";
  make_dir(prog_root + "/bin");

  // Nothing has a cpu/ yet: the fallback, taken without a check; without one, the system path.
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, fallback), fs::path(fallback));
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, std::nullopt), fs::path(system));

  make_dir(system + "/cpu");
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, fallback), fs::path(system));

  // Beside the program, the path kept as joined (not normalised).
  make_dir(prog_root + "/lib/quellmark/ggml/cpu");
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, fallback).native(), beside.native());
  // With no program path, the beside-the-program candidate is skipped and the system path wins,
  // even though the tree beside the program now qualifies.
  EXPECT_EQ(choose_plugin_dir(env_dir, std::nullopt, system, fallback), fs::path(system));

  // The environment's directory only with a cpu/ directory in it; a file named cpu does not count.
  make_dir(env_dir);
  testing::write_file(env_dir + "/cpu", "not a directory");
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, fallback).native(), beside.native());
  fs::remove(env_dir + "/cpu");
  // A symlink to a directory does count as cpu/, so the test needs only the existence check to
  // follow links.
  fs::create_directory_symlink(system + "/cpu", env_dir + "/cpu");
  EXPECT_EQ(choose_plugin_dir(env_dir, program, system, fallback), fs::path(env_dir));

  // An empty value names no directory, even where the current one would qualify.
  ASSERT_EQ(::chdir(system.c_str()), 0);
  EXPECT_EQ(choose_plugin_dir(std::string(), program, system, fallback).native(), beside.native());
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(PluginDir, EnvironmentVariableAndBuildFallback) {
  testing::TempDir tmp;
  // ggml_plugin_dir reads QM_GGML_DIR from the real process environment, so the variable is set
  // here and removed right afterwards.
  make_dir(tmp / "cpu");
  ::setenv("QM_GGML_DIR", tmp.path().c_str(), 1);
  EXPECT_EQ(ggml_plugin_dir(), fs::path(tmp.path()));
  ::unsetenv("QM_GGML_DIR");
  // A test build knows where its own plug-ins are.
  ASSERT_TRUE(build_tree_plugin_dir().has_value());
  EXPECT_EQ(*build_tree_plugin_dir(), fs::path(QM_GGML_CACHED_DIR));
  // The build-tree answer is expected only where no system install qualifies, because the system
  // path comes before it.
  if (!fs::exists("/usr/lib/quellmark/ggml/cpu")) {
    EXPECT_EQ(ggml_plugin_dir(), fs::path(QM_GGML_CACHED_DIR));
  }
}

TEST(PluginDir, PluginFileNames) {
  // As these cases show, a name needs the "lib" prefix, a "libggml-" stem and a ".so" suffix,
  // optionally with a version after it; whisper's own library does not count.
  EXPECT_TRUE(is_plugin_file("libggml-cpu-haswell.so"));
  EXPECT_TRUE(is_plugin_file("libggml-vulkan.so.1"));
  EXPECT_FALSE(is_plugin_file("ggml-cpu.so"));
  EXPECT_FALSE(is_plugin_file("libggml-cpu.dll"));
  EXPECT_FALSE(is_plugin_file("libwhisper.so"));
}

// --- Loading -----------------------------------------------------------------------------

TEST(PluginLoad, RealCpuPluginsLoadOncePerDirectory) {
  // The hooks route ggml's messages into the captured log, and log_mark counts those lines; the
  // check below relies on that count.
  install_log_hooks();
  std::string cpu = fmt::format("{}/cpu", QM_GGML_CACHED_DIR);
  auto first = load_plugins_once(cpu);
  EXPECT_THAT(first.problems, IsEmpty());
  EXPECT_EQ(count_of(first.backends, "CPU"), 1);

  // The same directory again, spelled with a trailing slash and a doubled one: not touched again.
  std::uint64_t mark = log_mark();
  // Both spellings reduce to the same directory, so the once-per-directory record must be keyed on
  // a normalised path rather than the string as given.
  for (const auto& spelling : {cpu + "/", fmt::format("{}//cpu/./", QM_GGML_CACHED_DIR)}) {
    auto again = load_plugins_once(spelling);
    EXPECT_THAT(again.problems, IsEmpty()) << spelling;
    EXPECT_EQ(again.backends, first.backends) << spelling;
  }
  EXPECT_EQ(log_mark(), mark) << "the plug-ins were looked at again";

  // The variant this process mapped is the library that holds the CPU back end's code.
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
  ASSERT_NE(reg, nullptr);
  void* fn = ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
  Dl_info info{};
  ASSERT_NE(::dladdr(fn, &info), 0);
  // Loaded through its descriptor: the name the loader knows resolves to the file.
  std::string file = fs::canonical(info.dli_fname).filename();
  ASSERT_THAT(file, StartsWith("libggml-cpu-"));
  // The variant is the file name minus the 12-character "libggml-cpu-" and the 3-character ".so";
  // for example "libggml-cpu-haswell.so" has 22 characters, giving substr(12, 7) = "haswell".
  EXPECT_EQ(loaded_cpu_variant(), file.substr(12, file.size() - 12 - 3));
}

TEST(PluginLoad, DirectoryWithoutPlugins) {
  install_log_hooks();
  testing::TempDir tmp;
  testing::write_file(tmp / "README.txt", "plug-ins go here\n");
  // Backends registered by earlier tests stay registered, so success here means nothing was added
  // to the list taken before the load.
  auto before = list_backend_names();
  auto load = load_plugins_once(tmp.path());
  EXPECT_THAT(load.problems, ElementsAre(tmp.path() + ": no plug-ins here"));
  EXPECT_EQ(load.backends, before);
  // A missing directory says the same.
  EXPECT_THAT(load_plugins_once(tmp / "missing").problems, ElementsAre(tmp / "missing" + ": no plug-ins here"));
}

TEST(PluginLoad, PluginsThatRegisterNothing) {
  install_log_hooks();
  struct Case {
    const char* built;
    const char* as;
    std::vector<std::string> reason_has;  // empty: the plain reason
  };
  // Each entry is a built test plug-in, the name it is installed under, and fragments expected in
  // the reason, which come from ggml's own failure lines.
  const Case cases[] = {
      {"libqm_stt_plugin_missing_lib.so", "libggml-vulkan.so", {"failed to load", "libqm_stt_gone.so"}},
      {"libqm_stt_plugin_null.so", "libggml-vulkan.so", {"failed to initialize backend", "returned NULL"}},
      {"libqm_stt_plugin_no_entry.so", "libggml-vulkan.so", {"failed to find ggml_backend_init"}},
      // A name ggml never looks for: nothing is said, nothing registers.
      {"libqm_stt_plugin_null.so", "libggml-nothing.so", {}},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a fresh directory, because a second load of the same directory is skipped
    // and would report nothing.
    std::string dir = tmp / fmt::format("case{}", n++);
    make_dir(dir);
    put_plugin(c.built, dir, c.as);
    auto before = list_backend_names();
    auto load = load_plugins_once(dir);
    EXPECT_EQ(load.backends, before) << c.built;
    ASSERT_EQ(load.problems.size(), 1u) << c.built;
    EXPECT_THAT(load.problems[0], StartsWith(dir + ": ")) << c.built;
    if (c.reason_has.empty()) {
      // When ggml says nothing, the reason falls back to this fixed text.
      EXPECT_EQ(load.problems[0], dir + ": it did not register a backend");
    }
    for (const auto& part : c.reason_has) EXPECT_THAT(load.problems[0], HasSubstr(part)) << c.built;

    // Not tried a second time, and no second problem line.
    auto again = load_plugins_once(dir + "/");
    EXPECT_THAT(again.problems, IsEmpty()) << c.built;
    EXPECT_EQ(again.backends, before) << c.built;
  }
}

TEST(PluginLoad, RefusesPluginsOthersCouldChange) {
  // chown to another uid needs root; without it the ownership cases could not be set up.
  ASSERT_TRUE(testing::running_as_root()) << "needs root to hand files to another user";
  install_log_hooks();
  struct Case {
    const char* name;
    std::function<void(const std::string& parent, const std::string& dir)> spoil;
    std::string why;
  };
  // Each case spoils one aspect of an otherwise acceptable setup: mode bits on the directory, its
  // parent or the plug-in, or the owner of the plug-in or the directory.
  const Case cases[] = {
      {"directory writable by others", [](auto&, auto& dir) { ::chmod(dir.c_str(), 0777); },
       "the directory is writable by group or others"},
      {"directory writable by its group", [](auto&, auto& dir) { ::chmod(dir.c_str(), 0775); },
       "the directory is writable by group or others"},
      {"parent writable by others", [](auto& parent, auto&) { ::chmod(parent.c_str(), 0777); },
       "its parent directory is writable by group or others"},
      {"plug-in writable by others", [](auto&, auto& dir) { ::chmod((dir + "/libggml-vulkan.so").c_str(), 0757); },
       "libggml-vulkan.so is writable by group or others"},
      {"plug-in of another user",
       [](auto&, auto& dir) { (void)::chown((dir + "/libggml-vulkan.so").c_str(), testing::kNobody, 0); },
       "libggml-vulkan.so is owned by uid 65534, neither root nor this user"},
      {"directory of another user", [](auto&, auto& dir) { (void)::chown(dir.c_str(), testing::kNobody, 0); },
       "the directory is owned by uid 65534, neither root nor this user"},
  };
  testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    std::string parent = tmp / fmt::format("case{}", n++);
    std::string dir = parent + "/gpu";
    make_dir(parent);
    make_dir(dir);
    put_plugin("libqm_stt_plugin_null.so", dir);
    c.spoil(parent, dir);
    std::uint64_t mark = log_mark();
    auto load = load_plugins_once(dir);
    EXPECT_THAT(load.problems, ElementsAre(dir + ": not loaded: " + c.why)) << c.name;
    // Refused before ggml saw it.
    for (const auto& line : log_lines_since(mark)) EXPECT_THAT(line, ::testing::Not(HasSubstr(dir))) << c.name;
  }
}

// Every directory up to the root counts, not only the plug-in's own and its parent: one of
// another user higher up could swap the whole branch below it. A sticky one (like /tmp) cannot.
TEST(PluginLoad, DirectoriesHigherUpAreCheckedToTheRoot) {
  ASSERT_TRUE(testing::running_as_root()) << "needs root to hand files to another user";
  install_log_hooks();
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const std::string& up)> spoil;
    std::string why;  // empty: tried, not refused
  };
  // The spoiled directory sits two levels above the plug-in. A sticky one that everyone can write
  // is still accepted, so the load goes ahead and fails only because the null plug-in registers
  // nothing.
  const Case cases[] = {
      {"of another user", [](auto& up) { (void)::chown(up.c_str(), testing::kNobody, 0); },
       "is owned by uid 65534, neither root nor this user"},
      {"writable by others", [](auto& up) { ::chmod(up.c_str(), 0777); }, "is writable by group or others"},
      {"writable by others but sticky", [](auto& up) { ::chmod(up.c_str(), 01777); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string up = tmp / fmt::format("case{}", n++);
    std::string dir = up + "/mid/gpu";
    make_dir(up);
    make_dir(up + "/mid");
    make_dir(dir);
    put_plugin("libqm_stt_plugin_null.so", dir);
    c.spoil(up);
    auto load = load_plugins_once(dir);
    ASSERT_EQ(load.problems.size(), 1u) << c.name;
    if (c.why.empty()) {
      EXPECT_THAT(load.problems[0], HasSubstr("returned NULL")) << c.name;
    } else {
      // The refusal names the offending ancestor by its canonical path, so the expected text is
      // built the same way.
      EXPECT_EQ(load.problems[0], dir + ": not loaded: " + fs::canonical(up).string() + " " + c.why) << c.name;
    }
  }
}

// The file loaded is the file checked. Another name for the same plug-in flips, over and over,
// between a checked copy and one of another user; loading by path once ran the other copy (24
// loads in 400). Each load either refuses the other user's copy or runs the checked one.
TEST(PluginLoad, LoadsTheCheckedFileWhileItsNameFlips) {
  ASSERT_TRUE(testing::running_as_root()) << "needs root to hand files to another user";
  install_log_hooks();
  testing::TempDir tmp;
  int ran_other = 0, ran_checked = 0, refused = 0;
  // Each round uses a new directory, since a directory is loaded only once. The other user's copy
  // is the plug-in without an entry point, so running it produces a recognisably different
  // failure.
  for (int i = 0; i < 300; ++i) {
    std::string dir = tmp / fmt::format("flip{}", i);
    make_dir(dir);
    put_plugin("libqm_stt_plugin_null.so", dir);
    put_plugin("libqm_stt_plugin_no_entry.so", dir, "other");
    ASSERT_EQ(::chown((dir + "/other").c_str(), testing::kNobody, 0), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      while (!stop) ::renameat2(AT_FDCWD, (dir + "/other").c_str(), AT_FDCWD, (dir + "/libggml-vulkan.so").c_str(), RENAME_EXCHANGE);
    });
    auto load = load_plugins_once(dir);
    stop = true;
    flipper.join();
    ASSERT_EQ(load.problems.size(), 1u);
    const std::string& said = load.problems[0];
    // The message classifies the outcome: the missing entry point means the other user's copy ran;
    // "returned NULL" means the checked copy ran; an ownership refusal means the other copy was
    // caught at the check.
    if (said.find("ggml_backend_init") != std::string::npos && said.find("failed to find") != std::string::npos) ++ran_other;
    else if (said.find("returned NULL") != std::string::npos) ++ran_checked;
    else if (said.find("owned by uid 65534") != std::string::npos) ++refused;
    else ADD_FAILURE() << said;
  }
  EXPECT_EQ(ran_other, 0) << ran_checked << " loads ran the checked copy, " << refused << " refused the other";
  // At least one load must have run the checked copy, so the test cannot pass only because every
  // load was refused.
  EXPECT_GT(ran_checked, 0);
}

TEST(PluginLoad, AnotherUserMayLoadRootsPlugins) {
  ASSERT_TRUE(testing::running_as_root()) << "needs root to run as another user";
  testing::TempDir tmp;
  // The other user has to be able to traverse the temporary directory to reach the plug-in, while
  // nothing in the tree becomes writable by them.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string dir = tmp / "gpu";
  make_dir(dir);
  put_plugin("libqm_stt_plugin_null.so", dir);
  // The result is passed back as an exit code of 0 or 1; the hooks are installed inside the
  // lambda, so ggml's failure text is captured where the load runs.
  int code = testing::run_as_nobody([&] {
    install_log_hooks();
    auto load = load_plugins_once(dir);
    // Tried (and found wanting), not refused.
    return load.problems.size() == 1 && load.problems[0].find("failed to initialize backend") != std::string::npos
               ? 0
               : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(PluginLoad, ProblemLines) {
  // Matching is case-sensitive on lower-case words such as "failed", "error" and "cannot", so
  // "Failed" and "ERROR" do not count.
  EXPECT_TRUE(is_problem_line("load_backend: failed to load x"));
  EXPECT_TRUE(is_problem_line("an error here"));
  EXPECT_TRUE(is_problem_line("cannot open shared object file"));
  EXPECT_FALSE(is_problem_line("Failed with a capital"));
  EXPECT_FALSE(is_problem_line("ERROR"));
  EXPECT_FALSE(is_problem_line("loaded CPU backend"));
}

// --- Captured log ------------------------------------------------------------------------

TEST(CapturedLog, KeepsTheNewest600AndCountsOn) {
  // With 1000 lines written, the count goes on to start+1000, but only the newest 600 are kept, so
  // the oldest kept line is 1000 - 600 = 400.
  std::uint64_t start = log_mark();
  for (int i = 0; i < 1000; ++i)
    ggml_log_callback(GGML_LOG_LEVEL_INFO, fmt::format("line {}\n", i).c_str(), nullptr);
  EXPECT_EQ(log_mark(), start + 1000);
  auto kept = log_lines_since(start);
  ASSERT_EQ(kept.size(), 600u);
  EXPECT_EQ(kept.front(), "line 400");
  EXPECT_EQ(kept.back(), "line 999");
  EXPECT_THAT(log_lines_since(start + 998), ElementsAre("line 998", "line 999"));
  EXPECT_THAT(log_lines_since(start + 1000), IsEmpty());
}

TEST(CapturedLog, LineShapes) {
  std::uint64_t start = log_mark();
  // A null text, a text that is only whitespace and an empty text add no line and leave the count
  // unchanged.
  ggml_log_callback(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
  ggml_log_callback(GGML_LOG_LEVEL_CONT, " \t\n", nullptr);
  ggml_log_callback(GGML_LOG_LEVEL_CONT, "", nullptr);
  EXPECT_EQ(log_mark(), start) << "nothing to keep";
  // Trailing whitespace, including "\r\n", is trimmed and leading spaces are kept; an invalid
  // UTF-8 byte becomes U+FFFD; every level, debug included, is kept, and a text without a newline
  // still makes a line.
  ggml_log_callback(GGML_LOG_LEVEL_WARN, "  indented stays \r\n", nullptr);
  ggml_log_callback(GGML_LOG_LEVEL_ERROR, "bad \xff byte\n", nullptr);
  ggml_log_callback(GGML_LOG_LEVEL_DEBUG, "debug counts too", nullptr);
  EXPECT_THAT(log_lines_since(start), ElementsAre("  indented stays", "bad \xEF\xBF\xBD byte", "debug counts too"));
}

TEST(CapturedLog, LibraryLinesAreCaptured) {
  install_log_hooks();
  std::uint64_t mark = log_mark();
  whisper_context_params params = whisper_context_default_params();
  // whisper logs through ggml's hooks when the model file cannot be opened, so a line naming the
  // path should both be captured and count as a problem.
  EXPECT_EQ(whisper_init_from_file_with_params_no_state("/nonexistent/ggml-none.bin", params), nullptr);
  auto lines = log_lines_since(mark);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("/nonexistent/ggml-none.bin") != std::string::npos && is_problem_line(l);
  })) << ::testing::PrintToString(lines);
}

// The echo goes to standard error only with QM_STT_LOG exactly "1".
TEST(CapturedLog, EchoSwitch) {
  for (const char* value : {"1", "true", "1 ", "0", ""}) {
    testing::TempDir tmp;
    std::string out = tmp / "stderr";
    // The child sends standard error to a file and sets the variable only in its own environment,
    // leaving the test process's stderr untouched.
    int code = testing::run_in_child([&] {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
      ::setenv("QM_STT_LOG", value, 1);
      install_log_hooks();
      ggml_log_callback(GGML_LOG_LEVEL_INFO, "hello from ggml\n", nullptr);
      whisper_init_from_file_with_params_no_state("/nonexistent/echo.bin", whisper_context_default_params());
      return 0;
    });
    ASSERT_EQ(code, 0);
    std::string said = testing::read_file(out);
    if (std::string_view(value) == "1") {
      EXPECT_THAT(said, StartsWith("[ggml] hello from ggml\n"));
      EXPECT_THAT(said, HasSubstr("/nonexistent/echo.bin"));
      // Every echoed line, whisper's included, must start with the "[ggml] " prefix.
      for (std::size_t at = 0; at < said.size(); at = said.find('\n', at) + 1)
        EXPECT_EQ(said.compare(at, 7, "[ggml] "), 0) << said;
    } else {
      EXPECT_EQ(said, "") << "QM_STT_LOG=\"" << value << "\"";
    }
  }
  ::unsetenv("QM_STT_LOG");
}

// --- Environment and fault ---------------------------------------------------------------

TEST(Fault, OnlyUnderTestAndOnlyKnownWords) {
  // Only exact lower-case words map to a fault; a different case, leading space, empty text or
  // unknown word all give Fault::none.
  const std::pair<std::string, Fault> words[] = {
      {"gpu-init", Fault::gpu_init},   {"gpu-error", Fault::gpu_error},         {"gpu-hang", Fault::gpu_hang},
      {"gpu-freeze", Fault::gpu_freeze}, {"gpu-load-hang", Fault::gpu_load_hang}, {"GPU-INIT", Fault::none},
      {" gpu-init", Fault::none},      {"", Fault::none},                       {"cpu-init", Fault::none},
  };
  for (const auto& [word, fault] : words) {
    EXPECT_EQ(parse_fault(word), fault) << word;
    EXPECT_EQ(fault_from_env(MapEnv{{"QM_STT_TEST", "1"}, {"QM_STT_FAULT", word}}), fault) << word;
  }
  // The fault is honoured only when QM_STT_TEST is exactly "1"; other values, or a missing
  // variable on either side, disable it.
  for (const char* test : {"0", "true", "1 ", ""})
    EXPECT_EQ(fault_from_env(MapEnv{{"QM_STT_TEST", test}, {"QM_STT_FAULT", "gpu-init"}}), Fault::none) << test;
  EXPECT_EQ(fault_from_env(MapEnv{{"QM_STT_FAULT", "gpu-init"}}), Fault::none);
  EXPECT_EQ(fault_from_env(MapEnv{{"QM_STT_TEST", "1"}}), Fault::none);
}

TEST(Environment, InvalidUtf8CountsAsUnset) {
  ::setenv("QM_STT_ENV_PROBE", "caf\xc3\xa9", 1);
  // A value that is valid UTF-8 is returned as is, while a lone non-UTF-8 byte makes the whole
  // variable read as unset.
  EXPECT_EQ(ProcessEnv().var("QM_STT_ENV_PROBE"), "caf\xc3\xa9");
  ::setenv("QM_STT_ENV_PROBE", "caf\xe9", 1);
  EXPECT_EQ(ProcessEnv().var("QM_STT_ENV_PROBE"), std::nullopt);
  ::unsetenv("QM_STT_ENV_PROBE");
  EXPECT_EQ(ProcessEnv().var("QM_STT_ENV_PROBE"), std::nullopt);
}

}  // namespace
}  // namespace qm::stt
