/*
 * Exercises the hub logger end to end: level parsing and the QM_LOG override, UTC timestamps, the
 * one-line record format on a file and a stderr descriptor, the rules that drop library targets,
 * escaping of outside text, the journal datagram bytes, start-up rotation, refusal of open
 * directories and links, concurrent writes through a rotation, and the one-time global install.
 * Most tests build a HubLogger from file_only options inside a TempDir, log a few records, then
 * read back the file, a pipe or a bound datagram socket. ScopedEnv pins QM_LOG, QM_LOG_ALL and
 * QM_NO_JOURNAL per scope so the tests do not depend on the caller's environment.
 */
#include "qm-hub/log/log_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace qm::hub;
using qm::testing::file_mode;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves any existing value before changing it, so the destructor can restore exactly what was
  // there; a null value unsets the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable when it did not exist before the constructor
  // ran.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Points at the caller's string, so the name must outlive this object; every use here passes a
  // literal.
  const char* name_;
  // Empty when the variable was unset at construction, which the destructor reads as unset it
  // again.
  std::optional<std::string> old_;
};

// One whole record line: a millisecond UTC timestamp, a +seconds.millis elapsed field, the level
// padded to five characters (WARN and INFO carry a trailing space), a target with no spaces, a
// colon and the message. Continuation lines start with two spaces and never match.
const std::regex kRecordLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \+\d+\.\d{3}s (ERROR|WARN |INFO |DEBUG|TRACE) [^ ]+: .*$)");

// getline drops the final newline, so text ending in one yields no trailing empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Clearing journal_socket turns the journal off, so only the file is written; the trace default
// lets every level through that the target rules allow.
HubLoggerOptions file_only(const std::string& path, HubLogLevel max = HubLogLevel::trace) {
  HubLoggerOptions o;
  o.file_path = path;
  o.journal_socket.clear();
  o.max_level = max;
  return o;
}

// The names are matched without regard to case after trimming surrounding whitespace, and warning
// is accepted for warn; near misses, inner spaces and the empty string give nullopt.
TEST(LogLevel, ParsesTheAcceptedNames) {
  std::pair<const char*, std::optional<HubLogLevel>> cases[] = {
      {"off", HubLogLevel::off},       {"ERROR", HubLogLevel::error}, {" Warning ", HubLogLevel::warn},
      {"warn", HubLogLevel::warn},     {"\tInfo\n", HubLogLevel::info}, {"debug", HubLogLevel::debug},
      {"TRACE", HubLogLevel::trace},   {"loud", std::nullopt},        {"verbose", std::nullopt},
      {"", std::nullopt},              {"warnings", std::nullopt},    {"in fo", std::nullopt},
  };
  // The quoted text is printed on failure so the whitespace cases stay readable.
  for (const auto& [text, level] : cases) EXPECT_EQ(parse_log_level(text), level) << '"' << text << '"';
}

// QM_LOG wins only when it parses; an unparseable QM_LOG is ignored in favour of the setting, and
// an unparseable setting falls back to info.
TEST(LogLevel, EnvironmentOverridesTheSettingsOnlyWhenItReads) {
  {
    ScopedEnv env("QM_LOG", "  Warning ");
    EXPECT_EQ(choose_log_level("debug"), HubLogLevel::warn);
  }
  {
    ScopedEnv env("QM_LOG", "loud");
    EXPECT_EQ(choose_log_level("debug"), HubLogLevel::debug);
    // Neither QM_LOG nor the setting parses here, so the level falls back to info.
    EXPECT_EQ(choose_log_level("verbose"), HubLogLevel::info);
  }
  // With QM_LOG unset, the setting alone decides, and off from the setting is kept.
  ScopedEnv env("QM_LOG", nullptr);
  EXPECT_EQ(choose_log_level("verbose"), HubLogLevel::info);
  EXPECT_EQ(choose_log_level("off"), HubLogLevel::off);
}

// Times before the epoch clamp to the epoch rather than printing a negative time, as the -5000 ms
// case shows; a leap day and a 5 ms remainder are formatted exactly, and the argument-free call
// formats the current time.
TEST(LogTimestamp, UtcWithMillisecondsAndTheEpochAsFloor) {
  using namespace std::chrono;
  auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  EXPECT_EQ(format_log_timestamp(at(1772356502117)), "2026-03-01T09:15:02.117Z");
  EXPECT_EQ(format_log_timestamp(at(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_log_timestamp(at(-5000)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_log_timestamp(at(951782400005)), "2000-02-29T00:00:00.005Z");
  EXPECT_TRUE(std::regex_match(format_log_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

// One pipe serves as the stderr sink so the bytes copied there can be compared with the file byte
// for byte.
TEST(LogWriter, LineFormatOnFileAndStandardError) {
  TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Both parent directories are missing, so the logger creates them; the mode checks at the end
  // are on what it made.
  auto options = file_only(tmp / "state/quellmark/qm-hub.log");
  options.copy_to_stderr = true;
  options.stderr_fd = pipe_fds[1];
  HubLogger logger(options);
  ASSERT_TRUE(logger.has_file()) << logger.problem();
  logger.log(HubLogLevel::info, "qm_hub", "hub: listening on 127.0.0.1:7425 (box abc)");
  logger.log(HubLogLevel::warn, "qm_hub::daemon", "link down");
  ::close(pipe_fds[1]);
  char buf[4096];
  // The write end is closed first and both records are already in the pipe, so one read into the
  // 4096-byte buffer returns them.
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  std::string on_stderr(buf, static_cast<std::size_t>(n));

  std::string in_file = read_file(tmp / "state/quellmark/qm-hub.log");
  EXPECT_EQ(in_file, on_stderr);
  auto lines = lines_of(in_file);
  ASSERT_EQ(lines.size(), 2u);
  // +0.0NNs means the first record came within 100 ms of the logger's creation; INFO is followed
  // by two spaces because levels are padded to five characters.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \+0\.0\d\ds INFO  qm_hub: hub: listening on 127\.0\.0\.1:7425 \(box abc\)$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(s WARN  qm_hub::daemon: link down$)"))) << lines[1];

  // Private from the first byte: the directory and the file are closed to others.
  EXPECT_EQ(file_mode(tmp / "state/quellmark"), 0700);
  EXPECT_EQ(file_mode(tmp / "state/quellmark/qm-hub.log"), 0600);
}

// Records from targets other than qm_hub, its modules and mark are kept only at warn or above
// unless QM_LOG_ALL is set; a record above the maximum level is dropped whatever its target.
TEST(LogWriter, LevelAndTargetRules) {
  TempDir tmp;
  // QM_LOG_ALL is cleared first so the target rules start from a known state.
  ScopedEnv no_all("QM_LOG_ALL", nullptr);
  HubLogger logger(file_only(tmp / "qm-hub.log", HubLogLevel::debug));
  logger.log(HubLogLevel::debug, "qm_hub::relay", "ours at debug");
  logger.log(HubLogLevel::debug, "hyper::proto", "a library at debug");
  logger.log(HubLogLevel::info, "mark", "the mark target");
  logger.log(HubLogLevel::error, "hyper", "a library's error");
  logger.log(HubLogLevel::warn, "rustls", "a library's warning");
  // Trace is above the debug maximum, so even the hub's own target is dropped.
  logger.log(HubLogLevel::trace, "qm_hub", "above the level");
  {
    // Presence alone counts, so an empty value still admits library records, and the check is made
    // on each log call rather than once at construction.
    ScopedEnv all("QM_LOG_ALL", "");
    logger.log(HubLogLevel::info, "tungstenite", "a library with QM_LOG_ALL");
  }
  logger.log(HubLogLevel::info, "tungstenite", "a library again without it");
  std::string text = read_file(tmp / "qm-hub.log");
  for (const char* kept : {"ours at debug", "the mark target", "a library's error", "a library's warning",
                           "a library with QM_LOG_ALL"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  for (const char* dropped : {"a library at debug", "above the level", "a library again without it"})
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;

  TempDir off_dir;
  int pipe_fds[2];
  // A non-blocking pipe makes the read fail with -1 at once when nothing was written, instead of
  // hanging the test.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  auto off = file_only(off_dir / "qm-hub.log", HubLogLevel::off);
  off.copy_to_stderr = true;
  off.stderr_fd = pipe_fds[1];
  // At level off nothing reaches stderr, and the file is created but stays empty.
  HubLogger silent(off);
  silent.log(HubLogLevel::error, "qm_hub", "not even errors");
  char c;
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(off_dir / "qm-hub.log"), "");
}

TEST(LogWriter, OutsideTextCannotForgeARecord) {
  TempDir tmp;
  HubLogger logger(file_only(tmp / "qm-hub.log"));
  logger.log(HubLogLevel::info, "qm_hub::telegram",
             "message from bob: hi\n2026-01-01T00:00:00.000Z +0.000s ERROR qm_hub: forged\r\x1b[2Kgone\xc2\x9b");
  logger.log(HubLogLevel::info, "qm_hub", "several\nlines\nof text");
  auto lines = lines_of(read_file(tmp / "qm-hub.log"));
  // Five lines: the first record, its escaped continuation, and the second record split over three
  // lines.
  ASSERT_EQ(lines.size(), 5u);
  int records = 0;
  for (const auto& line : lines) {
    bool record = std::regex_match(line, kRecordLine);
    records += record;
    // Every line is either a full record or a continuation indented by two spaces, and no raw CR
    // or ESC survives.
    EXPECT_TRUE(record || line.starts_with("  ")) << line;
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
  EXPECT_EQ(records, 2);
  EXPECT_EQ(lines[1], "  2026-01-01T00:00:00.000Z +0.000s ERROR qm_hub: forged\\u{d}\\u{1b}[2Kgone\\u{9b}");
  EXPECT_TRUE(lines[2].ends_with("INFO  qm_hub: several"));
  EXPECT_EQ(lines[3], "  lines");
  EXPECT_EQ(lines[4], "  of text");
}

// A bound Unix datagram socket standing in for the journal, so the test reads exactly the bytes
// the logger sends.
class JournalSocket {
 public:
  explicit JournalSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and strncpy leaves one byte spare, so sun_path stays nul-terminated even for
    // a long temporary path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The 2 s receive time-out turns a missing datagram into an empty string instead of a hang.
    timeval tv{2, 0};
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }
  ~JournalSocket() { ::close(fd_); }
  // The next datagram, or "" after 2 s.
  std::string receive() {
    // recv truncates a larger datagram, so the 65536-byte buffer bounds what can be compared.
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    return n < 0 ? std::string() : buf.substr(0, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(LogWriter, JournalDatagramBytes) {
  using namespace std::string_literals;
  // A multi-line message uses the binary field form: MESSAGE, a newline, its length as eight
  // little-endian bytes (9 for "two\nlines"), the bytes and a final newline; a newline in the
  // target becomes a space.
  EXPECT_EQ(journal_send("qm-hub", HubLogLevel::warn, "qm_hub::a\nb", "two\nlines"),
            "PRIORITY=4\nSYSLOG_IDENTIFIER=qm-hub\nCODE_TARGET=qm_hub::a b\nMESSAGE\n"
            "\x09\0\0\0\0\0\0\0"s "two\nlines\n");
  // Priorities follow syslog numbering, with trace folded into debug's 7.
  std::pair<HubLogLevel, char> priorities[] = {{HubLogLevel::error, '3'}, {HubLogLevel::warn, '4'},
                                               {HubLogLevel::info, '6'},  {HubLogLevel::debug, '7'},
                                               {HubLogLevel::trace, '7'}};
  for (auto [level, digit] : priorities)
    EXPECT_EQ(journal_send("x", level, "t", "").substr(0, 11), "PRIORITY="s + digit + "\n");

  TempDir tmp;
  JournalSocket journal(tmp / "journal.sock");
  auto options = file_only(tmp / "qm-hub.log");
  options.journal_socket = tmp / "journal.sock";
  HubLogger logger(options);
  ASSERT_TRUE(logger.has_journal());
  // A long two-line message holding an ESC byte, which the journal must receive raw while the file
  // escapes it.
  std::string message(300, 'x');
  message += "\nsecond line with \x1b escape kept";
  logger.log(HubLogLevel::error, "qm_hub::relay", message);
  std::string datagram = journal.receive();
  EXPECT_EQ(datagram, journal_send("qm-hub", HubLogLevel::error, "qm_hub::relay", message));
  std::string head = "PRIORITY=3\nSYSLOG_IDENTIFIER=qm-hub\nCODE_TARGET=qm_hub::relay\nMESSAGE\n";
  ASSERT_GT(datagram.size(), head.size() + 8);
  EXPECT_EQ(datagram.substr(0, head.size()), head);
  std::uint64_t len = 0;
  // Rebuilds the length little-endian: byte i is shifted left by 8*i bits.
  for (int i = 0; i < 8; ++i) len |= std::uint64_t(static_cast<unsigned char>(datagram[head.size() + i])) << (8 * i);
  EXPECT_EQ(len, message.size());
  EXPECT_EQ(datagram.substr(head.size() + 8), message + "\n");
  // The journal gets the message alone; the file its escaped line.
  EXPECT_NE(read_file(tmp / "qm-hub.log").find("second line with \\u{1b} escape kept"), std::string::npos);

  // A dropped record (a library's debug line) sends nothing either.
  logger.log(HubLogLevel::debug, "hyper", "dropped");
  // Had the dropped debug record been sent, this receive would return it instead of next.
  logger.log(HubLogLevel::info, "qm_hub", "next");
  EXPECT_EQ(journal.receive(), journal_send("qm-hub", HubLogLevel::info, "qm_hub", "next"));
}

// A journal path with nothing bound there leaves has_journal false without stopping file logging.
TEST(LogWriter, WithoutAJournalTheFileAndStandardErrorStillWork) {
  TempDir tmp;
  auto options = file_only(tmp / "qm-hub.log");
  options.journal_socket = tmp / "no-such-journal.sock";
  HubLogger logger(options);
  EXPECT_FALSE(logger.has_journal());
  logger.log(HubLogLevel::info, "qm_hub", "still logged");
  EXPECT_NE(read_file(tmp / "qm-hub.log").find("still logged"), std::string::npos);
}

// Any extension is replaced by .log.1, a name without one or a dot file gets .log.1 appended, and
// a dot in a directory name is not taken as an extension.
TEST(LogWriter, RotatedNames) {
  EXPECT_EQ(rotated_log_path("/s/quellmark/qm-hub.log"), "/s/quellmark/qm-hub.log.1");
  EXPECT_EQ(rotated_log_path("/s/x.txt"), "/s/x.log.1");
  EXPECT_EQ(rotated_log_path("/s/plain"), "/s/plain.log.1");
  EXPECT_EQ(rotated_log_path("/s.d/.hidden"), "/s.d/.hidden.log.1");
}

// A 3 MiB file found at start-up is renamed to the .1 name, replacing the older one there, and an
// empty file takes its place.
TEST(LogWriter, LargeFileAtStartIsMovedAside) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "q").c_str(), 0700), 0);
  std::string big(3 * 1024 * 1024, 'a');
  write_file(tmp / "q/qm-hub.log", big, 0600);
  write_file(tmp / "q/qm-hub.log.1", "older", 0600);
  HubLogger logger(file_only(tmp / "q/qm-hub.log"));
  ASSERT_TRUE(logger.has_file());
  EXPECT_EQ(read_file(tmp / "q/qm-hub.log"), "");
  EXPECT_EQ(read_file(tmp / "q/qm-hub.log.1").size(), big.size());

  // A small one is appended to.
  TempDir small;
  // The TempDir is then narrowed to 0700, since a directory others may enter is refused.
  write_file(small / "qm-hub.log", "earlier line\n", 0600);
  ::chmod(small.path().c_str(), 0700);
  HubLogger again(file_only(small / "qm-hub.log"));
  again.log(HubLogLevel::info, "qm_hub", "later");
  // Only the start is checked: the earlier content is kept and new records follow it.
  EXPECT_TRUE(read_file(small / "qm-hub.log").starts_with("earlier line\n"));
}

TEST(LogWriter, ForeignOrOpenPlacesAreRefused) {
  TempDir tmp;
  // A directory others may enter: no file there, the hub logs elsewhere.
  ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0755), 0);
  ::chmod((tmp / "open").c_str(), 0755);
  HubLogger open_dir(file_only(tmp / "open/qm-hub.log"));
  EXPECT_FALSE(open_dir.has_file());
  // The problem text names the refused directory, and no file is created in it.
  EXPECT_NE(open_dir.problem().find("open"), std::string::npos) << open_dir.problem();
  EXPECT_EQ(file_mode(tmp / "open/qm-hub.log"), -1);

  // A link in place of the file is not followed.
  ASSERT_EQ(::mkdir((tmp / "q").c_str(), 0700), 0);
  write_file(tmp / "target", "untouched", 0600);
  // A symlink at the log path must not be opened, so the target keeps its content.
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "q/qm-hub.log").c_str()), 0);
  HubLogger linked(file_only(tmp / "q/qm-hub.log"));
  EXPECT_FALSE(linked.has_file());
  linked.log(HubLogLevel::error, "qm_hub", "must not land in the target");
  EXPECT_EQ(read_file(tmp / "target"), "untouched");

  // An older file that others could read is closed to them.
  ASSERT_EQ(::mkdir((tmp / "r").c_str(), 0700), 0);
  write_file(tmp / "r/qm-hub.log", "", 0644);
  // An existing 0644 file is accepted and its mode narrowed to 0600.
  HubLogger older(file_only(tmp / "r/qm-hub.log"));
  EXPECT_TRUE(older.has_file());
  EXPECT_EQ(file_mode(tmp / "r/qm-hub.log"), 0600);
}

// Eight threads each log 1000 records of about 400 bytes, enough to cross kLogRotateBytes while
// writers race.
TEST(LogWriter, EightThreadsWriteWholeLinesThroughARotation) {
  TempDir tmp;
  HubLogger logger(file_only(tmp / "qm-hub.log"));
  constexpr int kThreads = 8, kLines = 1000;
  const std::string pad(340, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.log(HubLogLevel::info, "qm_hub", "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + pad);
    });
  for (auto& th : threads) th.join();

  std::string current = read_file(tmp / "qm-hub.log");
  std::string older = read_file(tmp / "qm-hub.log.1");
  // Moved once, between two whole lines, a little above the limit.
  ASSERT_GT(older.size(), kLogRotateBytes);
  // Allows up to 256 records of about 400 bytes past the limit before the move.
  EXPECT_LT(older.size(), kLogRotateBytes + 256 * 400);
  EXPECT_TRUE(older.ends_with('\n'));
  EXPECT_EQ(file_mode(tmp / "qm-hub.log"), 0600);

  // Every thread and line pair must appear exactly once across both files: insert().second catches
  // duplicates, the per-thread counts catch losses, and the record regex catches torn or
  // interleaved lines.
  std::map<int, std::set<int>> seen;
  const std::regex body(R"(INFO  qm_hub: thread (\d) line (\d+) p+$)");
  // Older goes first because it holds the records written before the move.
  for (const auto& line : lines_of(older + current)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, kRecordLine) && std::regex_search(line, m, body)) << line.substr(0, 120);
    EXPECT_TRUE(seen[std::stoi(m[1])].insert(std::stoi(m[2])).second);
  }
  ASSERT_EQ(seen.size(), std::size_t(kThreads));
  for (const auto& [t, lines] : seen) EXPECT_EQ(lines.size(), std::size_t(kLines)) << t;
}

// Before init_logging nothing is installed, so no level is enabled and hub_log goes nowhere; a
// second init_logging keeps the first logger and its level yet still returns the level it
// computed.
TEST(LogWriter, InitInstallsOnce) {
  TempDir tmp;
  // QM_NO_JOURNAL keeps the installed logger off the journal, and QM_LOG is cleared so the
  // settings text decides the level.
  ScopedEnv no_journal("QM_NO_JOURNAL", "1");
  ScopedEnv no_env_level("QM_LOG", nullptr);
  EXPECT_FALSE(hub_log_enabled(HubLogLevel::error, "qm_hub"));
  hub_log(HubLogLevel::error, "qm_hub", "before install: nowhere");

  EXPECT_EQ(init_logging("qm-hub", tmp / "state/qm-hub.log", "warning", false), HubLogLevel::warn);
  HubLogger* first = installed_logger();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->has_journal());
  hub_log(HubLogLevel::info, "qm_hub", "info is above warn");
  hub_log(HubLogLevel::warn, "qm_hub", "kept");

  // This call returns trace from its own settings, but the first logger stays installed at warn,
  // so debug stays disabled and records still reach the first file.
  EXPECT_EQ(init_logging("qm-hub", tmp / "other/qm-hub.log", "trace", false), HubLogLevel::trace);
  EXPECT_EQ(installed_logger(), first);
  EXPECT_EQ(first->max_level(), HubLogLevel::warn);
  EXPECT_FALSE(hub_log_enabled(HubLogLevel::debug, "qm_hub"));
  hub_log(HubLogLevel::warn, "qm_hub", "still the first");

  std::string text = read_file(tmp / "state/qm-hub.log");
  EXPECT_EQ(text.find("info is above warn"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_NE(text.find("still the first"), std::string::npos);
}

}  // namespace
