#include "qm-proto/mcp_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qm-proto/json_writer.hpp"

namespace qm::proto {

namespace {
// Ordinary messages fit one read of this size; only long lines make the buffer grow.
constexpr std::size_t kReadSize = 65536;
}  // namespace

LineReader::LineReader(int fd, std::size_t limit, std::size_t chunk)
    : fd_(fd), limit_(limit ? limit : 1), chunk_(chunk ? chunk : 1) {}

long LineReader::fill(std::size_t want) {
  // Pending bytes move to the front, so the buffer never holds more than one line.
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < want) {
    // A line that outgrows ordinary reads gets room for the whole limit at once: one allocation
    // instead of a chain of doublings whose dead copies would all stay resident.
    std::size_t cap = end_ + want <= kReadSize ? kReadSize : std::max(end_ + want, limit_ + kReadSize);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (end_) std::memcpy(bigger.get(), data_.get(), end_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  for (;;) {
    ssize_t n = ::read(fd_, data_.get() + end_, want);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor: wait for input without a time limit (a peer may idle).
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return -1;
  }
}

bool LineReader::skip_rest(Next& outcome) {
  for (;;) {
    const char* start = data_.get() + begin_;
    if (const void* nl = std::memchr(start, '\n', end_ - begin_)) {
      begin_ += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
      scanned_ = 0;
      skipping_ = false;
      return true;
    }
    begin_ = end_ = 0;
    if (eof_) {
      outcome = {Kind::end, {}, 0};
      return false;
    }
    long n = fill(chunk_);
    if (n < 0) {
      outcome = {Kind::error, {}, errno};
      return false;
    }
    if (n == 0) eof_ = true;
  }
}

LineReader::Next LineReader::next() {
  Next outcome;
  if (skipping_ && !skip_rest(outcome)) return outcome;
  for (;;) {
    std::size_t avail = end_ - begin_;
    const char* start = data_.get() + begin_;
    if (avail > scanned_) {
      if (const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_)) {
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        begin_ += len + 1;
        scanned_ = 0;
        if (len + 1 > limit_) return {Kind::too_large, {}, 0};
        return {Kind::line, std::string_view(start, len), 0};
      }
    }
    scanned_ = avail;
    if (avail > limit_) {
      // Over the cap with no newline yet: whatever follows, the line is too large.
      begin_ = end_ = 0;
      scanned_ = 0;
      skipping_ = true;
      return {Kind::too_large, {}, 0};
    }
    if (eof_) {
      if (avail == 0) return {Kind::end, {}, 0};
      begin_ = end_;
      scanned_ = 0;
      return {Kind::line, std::string_view(start, avail), 0};
    }
    long n = fill(kReadSize);
    if (n < 0) return {Kind::error, {}, errno};
    if (n == 0) eof_ = true;
  }
}

void append_json_line(std::string& out, const Value& message) {
  append_json(out, message);
  out += '\n';
}

}  // namespace qm::proto
