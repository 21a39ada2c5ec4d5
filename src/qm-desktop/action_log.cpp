#include "qm-desktop/action_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "qm-proto/json_engine.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"

namespace qm::desktop {

namespace {

constexpr std::string_view kLogName = "actions.jsonl";
constexpr std::string_view kThumbsName = "thumbs";

base::UniqueFd open_cloexec(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return base::UniqueFd(fd);
}

// Line feeds are counted as bytes, so a log that is not valid UTF-8 still numbers on; the
// result tells whether the last line lacks its line feed.
[[nodiscard]] qm::base::Result<std::pair<std::uint32_t, bool>> count_records(int fd, const std::string& path) {
  std::uint64_t lines = 0;
  char last = '\n';
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(fmt::format("cannot read {}: {}", path, base::os_error_text(errno)));
    if (n == 0) break;
    lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
    last = buf[n - 1];
    at += n;
  }
  bool unterminated = last != '\n';
  if (unterminated) ++lines;
  return std::pair{static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, UINT32_MAX)), unterminated};
}

struct Candidate {
  std::string path;
  struct timespec age {};
  bool link = false;
};

bool older(const Candidate& a, const Candidate& b) {
  if (a.age.tv_sec != b.age.tv_sec) return a.age.tv_sec < b.age.tv_sec;
  if (a.age.tv_nsec != b.age.tv_nsec) return a.age.tv_nsec < b.age.tv_nsec;
  return a.path < b.path;
}

}  // namespace

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string session_dir_name(std::string_view session) {
  std::string name;
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < 80 && at < session.size(); ++chars) {
    auto d = base::decode_next(session, at);
    char32_t c = d.ch;
    bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.');
    name += keep ? static_cast<char>(c) : '_';
    at += d.len;
  }
  if (name.find_first_not_of('.') == std::string::npos) return "session";
  return name;
}

std::string thumb_name(std::uint32_t seq) { return fmt::format("{:04}.png", seq); }

void prune_sessions(const std::string& sessions, std::size_t keep) {
  DIR* d = ::opendir(sessions.c_str());
  if (!d) return;
  std::vector<Candidate> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Candidate c{base::join_path(sessions, name)};
    struct stat st {}, lst {};
    if (::stat(c.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat(c.path.c_str(), &lst) != 0) continue;
    c.link = S_ISLNK(lst.st_mode);
    c.age = st.st_mtim;
    // A session ages with its log: writing records does not touch the directory's own time.
    struct stat log {};
    if (::stat(base::join_path(c.path, kLogName).c_str(), &log) == 0) c.age = log.st_mtim;
    found.push_back(std::move(c));
  }
  ::closedir(d);
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), older);
  std::size_t to_remove = found.size() - keep;
  for (const Candidate& c : found) {
    if (to_remove == 0) break;
    std::error_code ec;
    if (c.link) {
      std::filesystem::remove(c.path, ec);  // the link only; its target stays
      if (!ec) --to_remove;
      continue;
    }
    // A session whose log is open holds its lock: it is passed over. The lock taken here is
    // held while the directory goes, so the session cannot be opened halfway through.
    auto log = open_cloexec(base::join_path(c.path, kLogName), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (log && ::flock(log.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::filesystem::remove_all(c.path, ec);
    if (!ec) --to_remove;
  }
}

qm::base::Result<std::unique_ptr<ActionLog>> ActionLog::open(const std::string& sessions, std::string_view session,
                                                             bool keep_typed_text) {
  if (auto made = base::create_dirs(sessions, 0700); !made) return base::fail(base::os_error_text(made.error().code));
  prune_sessions(sessions, kKeptSessions);

  std::unique_ptr<ActionLog> log(new ActionLog());
  log->keep_typed_text_ = keep_typed_text;
  log->dir_ = base::join_path(sessions, session_dir_name(session));
  std::string thumbs = base::join_path(log->dir_, kThumbsName);
  std::string path = base::join_path(log->dir_, kLogName);

  // A pruner of another run may remove the directory between creating it and locking the log:
  // then the lock sits on a file nobody can find any more, and the steps are taken again.
  for (int attempt = 0;; ++attempt) {
    if (auto made = base::create_dirs(thumbs, 0700); !made) return base::fail(base::os_error_text(made.error().code));
    // Private whatever the umask: the records name what was typed and seen.
    for (const std::string& dir : {log->dir_, thumbs}) {
      if (auto fd = open_cloexec(dir, O_RDONLY | O_DIRECTORY)) (void)::fchmod(fd.get(), 0700);
    }
    log->thumbs_ = open_cloexec(thumbs, O_RDONLY | O_DIRECTORY);
    if (!log->thumbs_) return base::fail(base::os_error_text(errno));
    log->file_ = open_cloexec(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!log->file_) return base::fail(base::os_error_text(errno));
    (void)::fchmod(log->file_.get(), 0600);
    if (::flock(log->file_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return base::fail("another qm-desktop is keeping the log of this session");
      return base::fail(base::os_error_text(errno));
    }
    struct stat held {}, named {};
    if (::fstat(log->file_.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      break;
    }
    if (attempt == 2) return base::fail(fmt::format("{} keeps disappearing", path));
  }

  auto counted = count_records(log->file_.get(), path);
  if (!counted) return base::fail(counted.error());
  log->last_seq_ = counted->first;
  log->needs_newline_ = counted->second;
  return log;
}

void ActionLog::append(const ActionRecord& record) {
  std::string line;
  proto::append_json(line, record);
  line += '\n';
  std::lock_guard lock(mu_);
  // A line cut short by a crash gets its line feed first, so two records never share a line.
  if (needs_newline_) line.insert(line.begin(), '\n');
  if (base::write_all(file_.get(), line)) {
    needs_newline_ = false;
    return;
  }
  // Part of the line may have gone out: look at what the file ends with now.
  struct stat st {};
  char last = '\n';
  if (::fstat(file_.get(), &st) == 0 && st.st_size > 0) (void)::pread(file_.get(), &last, 1, st.st_size - 1);
  needs_newline_ = last != '\n';
}

std::optional<std::string> ActionLog::save_thumb(std::uint32_t seq, const Image& picture) {
  if (picture.width == 0 || picture.height == 0) return std::nullopt;
  double factor = std::min(static_cast<double>(kThumbWidth) / picture.width, 1.0);
  auto png = encode_png(factor < 1.0 ? scale_image(picture, factor) : picture);
  if (!png) return std::nullopt;
  return save_thumb_png(seq, *png);
}

std::optional<std::string> ActionLog::save_thumb_png(std::uint32_t seq, std::string_view png) {
  std::string name = thumb_name(seq);
  int fd;
  do fd = ::openat(thumbs_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  base::UniqueFd file(fd);
  if (!file) return std::nullopt;
  (void)::fchmod(file.get(), 0600);
  if (!base::write_all(file.get(), png) || !file.close()) {
    ::unlinkat(thumbs_.get(), name.c_str(), 0);
    return std::nullopt;
  }
  return name;
}

}  // namespace qm::desktop
