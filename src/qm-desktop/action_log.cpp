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
  std::string name;
  struct timespec age {};
  bool link = false;
};

bool older(const Candidate& a, const Candidate& b) {
  if (a.age.tv_sec != b.age.tv_sec) return a.age.tv_sec < b.age.tv_sec;
  if (a.age.tv_nsec != b.age.tv_nsec) return a.age.tv_nsec < b.age.tv_nsec;
  return a.name < b.name;
}

// Removes the oldest session directories of the opened sessions directory until at most `keep`
// remain, passing over the sessions whose log is open.
void prune_sessions_at(int sessions, std::size_t keep) {
  int listing = ::fcntl(sessions, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<Candidate> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Candidate c{std::string(name)};
    struct stat st {}, lst {};
    if (::fstatat(sessions, c.name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::fstatat(sessions, c.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    c.link = S_ISLNK(lst.st_mode);
    c.age = st.st_mtim;
    // A session ages with its log: writing records does not touch the directory's own time.
    struct stat log {};
    if (!c.link && ::fstatat(sessions, base::join_path(c.name, kLogName).c_str(), &log, AT_SYMLINK_NOFOLLOW) == 0)
      c.age = log.st_mtim;
    found.push_back(std::move(c));
  }
  ::closedir(d);
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end(), older);
  std::size_t to_remove = found.size() - keep;
  for (const Candidate& c : found) {
    if (to_remove == 0) break;
    if (c.link) {
      if (::unlinkat(sessions, c.name.c_str(), 0) == 0) --to_remove;  // the link only; its target stays
      continue;
    }
    // A session whose log is open holds its lock: it is passed over. The lock taken here is
    // held while the directory goes, so the session cannot be opened halfway through.
    base::UniqueFd dir(::openat(sessions, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    base::UniqueFd log(::openat(dir.get(), std::string(kLogName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (log && ::flock(log.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (base::remove_tree_at(sessions, c.name)) --to_remove;
  }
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

qm::base::Result<std::unique_ptr<ActionLog>> ActionLog::open(const std::string& sessions, std::string_view session,
                                                         bool keep_typed_text) {
  // The records name what was typed and seen: everything lives in a directory that is ours and
  // closed to others, opened once, and every entry below is made or opened relative to it
  // without following a link, so nothing another user prepared is written into or read back.
  if (auto made = base::create_dirs(sessions, 0700); !made) return base::fail(base::os_error_text(made.error().code));
  auto top = base::private_dir(sessions, sessions);
  if (!top) return base::fail(top.error().code == EPERM || top.error().code == ELOOP || top.error().code == ENOTDIR
                                  ? top.error().text
                                  : fmt::format("{}: {}", sessions, top.error().text));
  prune_sessions_at(top->get(), kKeptSessions);

  std::unique_ptr<ActionLog> log(new ActionLog());
  log->keep_typed_text_ = keep_typed_text;
  const std::string name = session_dir_name(session);
  log->dir_ = base::join_path(sessions, name);
  const std::string log_name(kLogName), thumbs_name(kThumbsName);
  const std::string path = base::join_path(log->dir_, kLogName);

  // A pruner of another run may remove the directory between creating it and locking the log:
  // then the lock sits on a file nobody can find any more, and the steps are taken again.
  for (int attempt = 0;; ++attempt) {
    auto dir = base::private_dir_at(top->get(), name, log->dir_);
    if (!dir) return base::fail(dir.error().text);
    auto thumbs = base::private_dir_at(dir->get(), thumbs_name, base::join_path(log->dir_, kThumbsName));
    if (!thumbs) return base::fail(thumbs.error().text);
    log->thumbs_ = std::move(*thumbs);
    auto file = base::private_file_at(dir->get(), log_name, O_RDWR | O_APPEND, path);
    if (!file) return base::fail(file.error().text);
    log->file_ = std::move(*file);
    if (::flock(log->file_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return base::fail("another qm-desktop is keeping the log of this session");
      return base::fail(base::os_error_text(errno));
    }
    struct stat held {}, named {}, held_dir {}, named_dir {};
    if (::fstat(log->file_.get(), &held) == 0 && ::fstatat(dir->get(), log_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && ::fstat(dir->get(), &held_dir) == 0 &&
        ::fstatat(top->get(), name.c_str(), &named_dir, AT_SYMLINK_NOFOLLOW) == 0 && held_dir.st_dev == named_dir.st_dev &&
        held_dir.st_ino == named_dir.st_ino) {
      break;
    }
    if (attempt == 2) return base::fail(fmt::format("{} keeps disappearing", path));
  }

  auto counted = count_records(log->file_.get(), path);
  if (!counted) return base::fail(counted.error());
  log->last_seq_ = counted->first;
  {
    base::OrderedLock lock(log->mu_);
    log->needs_newline_ = counted->second;
  }
  return log;
}

void ActionLog::append(const ActionRecord& record) {
  std::string line;
  proto::append_json(line, record);
  line += '\n';
  base::OrderedLock lock(mu_);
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
  // A new file beside it, renamed over the old one: nothing that was there is written through.
  std::string name = thumb_name(seq);
  if (!base::replace_file_at(thumbs_.get(), name, png, 0600)) return std::nullopt;
  return name;
}

}  // namespace qm::desktop
