/*
 * Implements the fake socket peer: a listening Unix socket and a thread that accepts connections
 * one at a time, answering each from the queued FakeReply scripts or, in tab mode, through
 * answer_tab_command. mu_ guards the script queue, the recorded requests, the handled count and
 * the held descriptors, and cv_ wakes wait_for_connections after each connection. A pipe (wake_)
 * lets the destructor interrupt the thread's poll and any gap between reply pieces. Free functions
 * leave a stale socket file and serve one connection from a forked child under another uid.
 */
#include "fake_app.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "timing.hpp"

namespace qm::testing {

namespace {

// Throws on failure; the path and its terminating NUL must fit in sun_path, so a path of sizeof
// sun_path bytes or more is refused.
int bind_listen(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + qm::base::os_error_text(errno));
  }
  return fd;
}

// The client going away is its business: what could not be written is dropped.
// A peer that stopped reading is part of what the fakes play out; the test checks the other side.
void write_all(int fd, const std::string& bytes) { (void)qm::base::write_all(fd, bytes); }

// Reads one byte at a time so nothing past the line feed is consumed; stops after 5 s without data
// or at end of stream, returning whatever arrived, which may be empty.
std::string read_line(int fd) {
  std::string got;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) break;
    got += c;
    if (c == '\n') break;
  }
  return got;
}

}  // namespace

FakeApp::FakeApp(std::string path, bool accept_connections) : path_(std::move(path)), accept_(accept_connections) {
  // A fake that does not accept listens with backlog 0.
  listen_fd_ = bind_listen(path_, accept_ ? 16 : 0);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last because serve uses both the socket and the pipe.
  if (accept_) thread_ = std::thread([this] { serve(); });
}

FakeApp::~FakeApp() {
  // Setting stop_ and writing a byte to the pipe wakes serve's poll and any gap wait in handle;
  // the join comes before any descriptor is closed.
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // Connections kept open by close_after false are closed only here.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void FakeApp::reply(FakeReply r) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(r));
}

std::vector<std::string> FakeApp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeApp::wait_for_connections(size_t n) const {
  std::unique_lock lock(mu_);
  // Returns false when kEventually passes before n connections were handled.
  return cv_.wait_for(lock, qm::testing::kEventually, [&] { return handled_ >= n; });
}

void FakeApp::serve() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll is retried; readiness on the wake pipe ends the loop even when a connection is
    // also pending.
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are handled one after another on this thread, so a slow script delays the next
    // accept.
    handle(fd);
  }
}

void FakeApp::handle(int fd) {
  bool tab_mode;
  {
    std::lock_guard lock(mu_);
    // Only the mode is read under the lock; reading the request and answering it run without it.
    tab_mode = tabs_ != nullptr;
  }
  if (tab_mode) {
    std::string request = read_line(fd);
    std::optional<std::string> answer = answer_tab_command(fd, request);
    if (answer) write_all(fd, *answer + "\n");
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      ++handled_;
    }
    // When no answer is given, the descriptor is left open here.
    if (answer) ::close(fd);
    cv_.notify_all();
    return;
  }
  FakeReply r;
  {
    std::lock_guard lock(mu_);
    // The front script is popped only while others remain behind it, so the last one answers every
    // later connection; with no scripts the answer is {"ok":true}.
    if (!script_.empty()) {
      r = script_.front();
      if (script_.size() > 1) script_.pop_front();
    } else {
      r = FakeReply::line(R"({"ok":true})");
    }
  }
  std::string request = r.read_request ? read_line(fd) : std::string();
  // Before each piece after the first, the loop waits gap ms on the wake pipe, and a wake byte
  // breaks out early so a long drip does not hold up the destructor.
  for (size_t i = 0; i < r.pieces.size() && !stop_; ++i) {
    if (i > 0 && r.gap.count() > 0) {
      pollfd p{wake_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(r.gap.count())) > 0) break;
    }
    write_all(fd, r.pieces[i]);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    ++handled_;
    // Closing or holding happens under the lock so held_ stays consistent with the destructor.
    if (r.close_after) {
      ::close(fd);
    } else {
      held_.push_back(fd);
    }
  }
  cv_.notify_all();
}

// Quotes and backslashes get a backslash: an error of say "no" becomes {"ok":false,"error":"say
// \"no\""}.
FakeReply FakeReply::refuse(const std::string& error) {
  std::string quoted;
  for (char c : error) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return line(R"({"ok":false,"error":")" + quoted + "\"}");
}

// Binding creates the socket file, and closing the socket leaves that file with no listener.
void make_stale_socket(const std::string& path) { ::close(bind_listen(path, 1)); }

pid_t serve_once_as(uid_t uid, const std::string& path, const std::string& line) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Groups go first, then gid, then uid, since once the uid is dropped the other calls would no
    // longer be permitted; the gid used equals the uid. Exit codes 94 to 97 each mark a failed
    // setup step, apart from the 0 or 1 result.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(97);
    int lfd;
    try {
      lfd = bind_listen(path, 4);
    } catch (...) {
      _exit(96);
    }
    (void)!::write(ready[1], "r", 1);
    pollfd p{lfd, POLLIN, 0};
    // Waits up to 10 s for one client.
    if (::poll(&p, 1, 10000) <= 0) _exit(95);
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) _exit(94);
    bool got_request = !read_line(fd).empty();
    write_all(fd, line + "\n");
    ::close(fd);
    // Exits 1 when the client sent a non-empty line and 0 when it sent nothing.
    _exit(got_request ? 1 : 0);
  }
  ::close(ready[1]);
  char c;
  // A child that exits before writing closes the last write end, so read returns 0 and the parent
  // throws.
  ssize_t n = ::read(ready[0], &c, 1);  // wait until the child listens
  ::close(ready[0]);
  if (n != 1) throw std::runtime_error("the serving child did not start");
  return pid;
}

}  // namespace qm::testing
