/*
 * Runs the hub binary as a child process for tests, inside a private HOME and XDG tree.
 * HubHome::env builds every child's environment, run_hub runs the binary to its end, and
 * HubProcess starts `serve` with two threads draining its stdout and stderr into strings under one
 * mutex. wait_listening scans the collected stdout for the listening line and stores the address
 * that port() later parses, so port() means something only after wait_listening returned an
 * address. The destructor stops the child before joining the readers, because drain returns only
 * on end of file or a read error.
 */
#include "hub_process.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "qm-hub/store/audit.hpp"
#include "timing.hpp"

extern char** environ;

namespace qm::hub::testing {

namespace {

// Reads until end of file or an error, retrying reads cut short by a signal; each chunk is
// appended under the mutex, so out() and err() copy a consistent string while reading goes on.
void drain(int fd, std::mutex& mu, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mu);
    into.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The results of mkdir are not checked, so calling this when the directories already exist still
// writes the file.
void HubHome::settings(const std::string& toml) const {
  ::mkdir(config.c_str(), 0700);
  ::mkdir((config + "/quellmark").c_str(), 0700);
  qm::testing::write_file(config + "/quellmark/settings.toml", toml, 0600);
}

std::vector<std::string> HubHome::env(const std::vector<std::string>& extra) const {
  ::mkdir(home.c_str(), 0700);
  std::vector<std::string> out;
  // Drops every inherited HOME, XDG_*, QM_ and KELVANE_ entry, so nothing from the test runner's
  // own tree reaches the child; the tree's values are appended after the loop.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("QM_") ||
        entry.starts_with("KELVANE_"))
      continue;
    out.push_back(entry);
  }
  out.push_back("HOME=" + home);
  out.push_back("XDG_CONFIG_HOME=" + config);
  out.push_back("XDG_DATA_HOME=" + data);
  out.push_back("XDG_STATE_HOME=" + state);
  out.push_back("XDG_RUNTIME_DIR=" + runtime);
  out.push_back("QM_NO_JOURNAL=1");
  // Extra entries come last, after the tree's own values.
  for (const auto& e : extra) out.push_back(e);
  return out;
}

// Returns an empty list when the audit database cannot be opened, for example before any hub has
// run in this tree; reads at most 100000 entries.
std::vector<std::string> HubHome::audit_kinds() const {
  std::vector<std::string> kinds;
  auto log = open_audit_log_read_only(paths().hub_data_dir() + "/audit.db");
  if (!log) return kinds;
  for (const auto& e : (*log)->list(100000)) kinds.push_back(e.kind);
  return kinds;
}

// On a failed run this records a non-fatal test failure and returns a Finished whose status is
// still -1.
Finished run_hub(const HubHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                 const std::optional<std::string>& input) {
  qm::base::RunSpec job;
  job.spawn.argv = {QM_HUB_BIN};
  job.spawn.argv.insert(job.spawn.argv.end(), args.begin(), args.end());
  job.spawn.env = home.env(extra_env);
  if (input) {
    job.write_stdin = true;
    job.stdin_bytes = *input;
  }
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(20));
  auto r = qm::base::run(job);
  Finished f;
  if (!r) {
    ADD_FAILURE() << r.error();
    return f;
  }
  // A child killed by a signal reports 128 plus its number, so SIGTERM (15) gives 143.
  f.status = r->status.signal ? 128 + r->status.signal : r->status.code;
  f.out = std::move(r->out);
  f.err = std::move(r->err);
  return f;
}

HubProcess::HubProcess(const HubHome& home, std::vector<std::string> args, std::vector<std::string> extra_env) {
  qm::base::SpawnSpec job;
  job.argv = {QM_HUB_BIN, "serve"};
  job.argv.insert(job.argv.end(), args.begin(), args.end());
  job.env = home.env(extra_env);
  auto child = qm::base::Subprocess::spawn(job);
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
  // The raw descriptor is captured by value, so the thread never touches child_; child_ owns the
  // descriptor and keeps it open until the child is gone.
  out_reader_ = std::thread([this, fd = child_->stdout_fd().get()] { drain(fd, mu_, out_); });
  err_reader_ = std::thread([this, fd = child_->stderr_fd().get()] { drain(fd, mu_, err_); });
}

HubProcess::~HubProcess() {
  // A zero limit only checks whether the child has already ended; otherwise it gets SIGTERM, then
  // 10 s, then a kill.
  if (!wait_exit(std::chrono::milliseconds(0))) {
    child_->signal(SIGTERM);
    if (!wait_exit(std::chrono::seconds(10))) child_->kill_and_reap();
  }
  out_reader_.join();
  err_reader_.join();
}

// Polls every 20 ms until the limit, returning none as soon as the child has ended.
std::optional<std::string> HubProcess::wait_listening(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string prefix = "qm-hub listening on ";
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      auto at = out_.find(prefix);
      auto end = out_.find(" box ", at == std::string::npos ? 0 : at);
      if (at != std::string::npos && end != std::string::npos && out_.find('\n', end) != std::string::npos) {
        address_ = out_.substr(at + prefix.size(), end - at - prefix.size());
        return address_;
      }
    }
    if (wait_exit(std::chrono::milliseconds(0))) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::uint16_t HubProcess::port() const {
  auto colon = address_.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(address_.substr(colon + 1)));
}

std::optional<int> HubProcess::wait_exit(std::chrono::milliseconds limit) {
  auto status = child_->wait(qm::base::Deadline::after(limit));
  if (!status) return std::nullopt;
  return status->signal ? 128 + status->signal : status->code;
}

std::string HubProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string HubProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Sends one request with Connection: close and collects the raw response, headers included, until
// end of file, a read error or a poll that waits kEventually with no data; a failed connect
// returns "".
std::string http_get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(qm::testing::kEventually).count())) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back;
// the socket is closed on return, so the port is only known to be free at that moment.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qm::hub::testing
