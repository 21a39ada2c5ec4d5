/*
 * Runs a private Xvfb server and X clients on it, reading child output line by line under
 * deadlines. Xvfb::start spawns the server with standard output on a pipe and takes the first line
 * it writes as its display. client_env builds each client's environment from this process's,
 * pointed at that display. start_client and run_client spawn with that environment. XClient keeps
 * buffer_ across calls, so bytes read past one newline serve the next read_line or wait_for.
 */
#include "xvfb.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qm-base/deadline.hpp"
#include "test_support.hpp"

// The process environment that client_env walks.
extern char** environ;

namespace qm::testing {

using qm::base::Deadline;
using qm::base::fail;

namespace {

// Reads from fd into buffer until it holds a newline; the line, or nothing at EOF or deadline.
std::optional<std::string> read_line_from(int fd, std::string& buffer, Deadline deadline) {
  for (;;) {
    // A whole line already buffered is returned without any I/O.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // A negative fd means no pipe exists, so nothing can arrive.
    if (fd < 0 || deadline.expired()) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, deadline.poll_ms());
    if (ready < 0 && errno == EINTR) continue;
    // Timeout (0) or a poll error ends the read; bytes read so far stay in buffer.
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At EOF (0), a trailing piece with no newline stays in the buffer and is never returned.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> XClient::read_line(std::chrono::milliseconds limit) {
  return read_line_from(child_.stdout_fd().get(), buffer_, Deadline::after(limit));
}

std::optional<std::string> XClient::wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = Deadline::after(limit);
  // One deadline covers every line read, so the whole search is bounded by `limit`; lines that
  // don't match are dropped.
  while (auto line = read_line_from(child_.stdout_fd().get(), buffer_, deadline))
    if (line->starts_with(prefix)) return line;
  return std::nullopt;
}

bool XClient::write_line(const std::string& line) {
  std::string bytes = line + "\n";
  int fd = child_.stdin_fd().get();
  std::size_t done = 0;
  // Loops over partial writes; with no stdin pipe (fd < 0) nothing is written and the result is
  // false.
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == bytes.size();
}

qm::base::Result<Xvfb> Xvfb::start(const std::string& screen, const std::vector<std::string>& extra) {
  if (!qm::base::locate_program("Xvfb")) return fail("Xvfb is not installed (package xvfb; run scripts/setup)");
  qm::base::SpawnSpec job;
  // -displayfd 1: the server picks a free display and writes its number on our pipe.
  job.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  job.argv.insert(job.argv.end(), extra.begin(), extra.end());
  job.out = qm::base::StdStream::pipe;
  job.err = qm::base::StdStream::null;
  auto child = qm::base::Subprocess::spawn(job);
  if (!child) return fail("cannot start Xvfb: " + child.error());
  std::string buffer;
  // The line is the display number alone, so "5" gives display ":5"; an empty line counts as
  // failure.
  auto line = read_line_from(child->stdout_fd().get(), buffer, Deadline::after(kEventually));
  if (!line || line->empty()) return fail("Xvfb did not name its display within 10 s");
  return Xvfb(std::move(*child), ":" + *line);
}

std::vector<std::string> Xvfb::client_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited display settings are dropped so the only display a client is told of is this
    // server.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    bool replaced = false;
    for (const auto& x : extra)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(std::move(entry));
  }
  // Extras follow DISPLAY, after every inherited entry that was kept.
  env.push_back("DISPLAY=" + display_);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

qm::base::Result<XClient> Xvfb::start_client(const std::vector<std::string>& argv, bool with_stdin,
                                             const std::vector<std::string>& extra_env) const {
  // An empty argv is reported as "(nothing)" rather than indexed.
  if (argv.empty() || !qm::base::locate_program(argv[0]))
    return fail((argv.empty() ? std::string("(nothing)") : argv[0]) + " is not installed (run scripts/setup)");
  qm::base::SpawnSpec job;
  job.argv = argv;
  job.env = client_env(extra_env);
  job.in = with_stdin ? qm::base::StdStream::pipe : qm::base::StdStream::null;
  job.out = qm::base::StdStream::pipe;
  job.err = qm::base::StdStream::inherit;
  auto child = qm::base::Subprocess::spawn(job);
  if (!child) return fail("cannot start " + argv[0] + ": " + child.error());
  return XClient(std::move(*child));
}

qm::base::Result<std::string> Xvfb::run_client(const std::vector<std::string>& argv) const {
  qm::base::RunSpec job;
  job.spawn.argv = argv;
  job.spawn.env = client_env();
  job.deadline = Deadline::after(kEventually);
  auto result = qm::base::run(job);
  if (!result) return fail(result.error());
  // A nonzero exit fails with the client's captured standard error as the message.
  if (!result->status.success()) return fail(argv[0] + " failed: " + result->err);
  return result->out;
}

std::string gtk_window_script() {
  return source_dir() + "/tests/support/gtk_window.py";
}

}  // namespace qm::testing
