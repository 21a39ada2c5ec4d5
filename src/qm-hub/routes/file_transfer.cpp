#include "qm-hub/routes/file_transfer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

namespace {

constexpr std::string_view kServer = "qm_hub::server";
constexpr std::size_t kSendPiece = 64 * 1024;

// The types a browser may show in the page; everything else only ever downloads.
bool shown_inline(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

// The last segment of the client's name, cleaned; "file" when nothing usable is left.
std::string upload_name(const std::optional<std::string>& header) {
  if (!header) return "file";
  std::string_view raw = *header;
  if (auto cut = raw.find_last_of("/\\"); cut != std::string_view::npos) raw.remove_prefix(cut + 1);
  std::string name = sanitize_name_upload(raw);
  if (name.find_first_not_of(' ') == std::string::npos) return "file";
  return name;
}

bool is_mime_part(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return qm::base::is_ascii_alnum(c) || c == '-' || c == '.' || c == '+';
  });
}

// A bare "type/subtype"; parameters and anything odd fall back to a plain download type.
std::string upload_mime(const std::optional<std::string>& header) {
  constexpr std::string_view kFallback = "application/octet-stream";
  if (!header || header->size() > 80) return std::string(kFallback);
  std::string mime = qm::base::ascii_lower(*header);
  auto slash = mime.find('/');
  if (slash == std::string::npos) return std::string(kFallback);
  if (!is_mime_part(std::string_view(mime).substr(0, slash)) || !is_mime_part(std::string_view(mime).substr(slash + 1)))
    return std::string(kFallback);
  return mime;
}

// The file goes out from the open descriptor through one small buffer: however many downloads
// wait on slow readers, none holds more than that in memory.
void download(Hub& hub, int fd, const std::string& file_id) {
  auto row = hub.store().get_file(file_id);
  if (!row) return write_text_response(fd, 404, "gone");
  auto file = qm::base::open_regular_file_at(AT_FDCWD, row->path, attachment_limit(hub.settings()));
  if (!file) return write_text_response(fd, 404, "gone");
  const bool inline_ = shown_inline(row->mime);
  HeaderList extra{
      {"Content-Disposition",
       std::string(inline_ ? "inline" : "attachment") + "; filename=\"" + sanitize_name_files(row->name) + "\""},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", "sandbox"}};
  if (!write_http_head(fd, 200, inline_ ? std::string_view(row->mime) : "application/octet-stream", extra, file->size))
    return;
  std::string buffer(kSendPiece, '\0');
  for (std::uint64_t left = file->size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ssize_t n = ::read(file->fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // A file cut short since it was opened: the peer sees the answer end early.
    if (n <= 0) return;
    if (!send_bytes(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

// The declared body length, or none when the body is not framed by a readable Content-Length
// alone: the server never decodes a chunked body, and storing the empty read would lose the file.
std::optional<std::uint64_t> declared_length(const RequestHead& head) {
  if (find_header(head.headers, "Transfer-Encoding")) return std::nullopt;
  auto value = find_header(head.headers, "Content-Length");
  if (!value) return std::nullopt;
  return qm::base::parse_unsigned(*value, UINT64_MAX);
}

// The opened "files" directory below the hub's data directory, private to this user.
qm::base::OsResult<qm::base::UniqueFd> files_dir(const std::string& data_dir) {
  if (auto made = qm::base::create_dirs(data_dir, 0700); !made) return qm::base::unexpected(std::move(made).error());
  auto data = qm::base::open_dir(data_dir);
  if (!data) return qm::base::unexpected(std::move(data).error());
  return qm::base::private_dir_at(data->get(), "files", qm::base::join_path(data_dir, "files"));
}

void upload(Hub& hub, int fd, const RequestHead& head, const FileTicket& ticket, const UploadTimes& times,
            const TransferLimits& limits) {
  const auto length = declared_length(head);
  if (!length) return write_text_response(fd, 411, "length required");
  if (*length > attachment_limit(hub.settings())) return write_text_response(fd, 413, "too large");

  const std::string id = new_id("f");
  const std::string data_dir = hub.paths().hub_data_dir();
  auto dir = files_dir(data_dir);
  if (!dir) {
    hub.log(LogLevel::error, kServer, "cannot store an upload: " + dir.error().text);
    return write_text_response(fd, 500, "cannot store");
  }
  struct statvfs fs{};
  if (::fstatvfs(dir->get(), &fs) != 0) {
    hub.log(LogLevel::error, kServer, "cannot store an upload: " + qm::base::os_error_text(errno));
    return write_text_response(fd, 500, "cannot store");
  }
  const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  if (!upload_keeps_room(limits, std::uint64_t{fs.f_blocks} * unit, std::uint64_t{fs.f_bavail} * unit, *length)) {
    hub.log(LogLevel::warn, kServer,
            fmt::format("refusing an upload of {} bytes: the disk of {} would keep less than {} % or {} MiB free",
                        *length, data_dir, limits.keep_free_percent, limits.keep_free_bytes >> 20));
    return write_text_response(fd, 507, "cannot store");
  }
  const std::string path = qm::base::join_path(qm::base::join_path(data_dir, "files"), id);
  auto file = qm::base::create_new_file_at(dir->get(), id, 0600);
  if (!file) {
    hub.log(LogLevel::error, kServer, "cannot store an upload: " + path + ": " + file.error().text);
    return write_text_response(fd, 500, "cannot store");
  }
  auto drop = [&] { ::unlinkat(dir->get(), id.c_str(), 0); };

  // Straight to disk as it arrives: a body is never held whole in memory.
  std::optional<qm::base::OsError> write_error;
  auto body = qm::base::read_exact_pieces(fd, static_cast<std::size_t>(*length),
                                          qm::base::Deadline::after(times.whole(*length)), times.idle,
                                          [&](std::string_view piece) {
                                            if (auto w = qm::base::write_all(file->get(), piece); !w) {
                                              write_error = std::move(w).error();
                                              return false;
                                            }
                                            return true;
                                          });
  if (!body && !write_error) return drop();  // the peer went away or stalled: nobody to answer
  if (!write_error) {
    if (auto closed = file->close(); !closed) write_error = std::move(closed).error();
  }
  if (write_error) {
    drop();
    hub.log(LogLevel::error, kServer, "cannot store an upload: " + path + ": " + write_error->text);
    return write_text_response(fd, 500, "cannot store");
  }

  qm::proto::AttachmentInfo info{id, upload_name(find_header(head.headers, "x-name")),
                                 upload_mime(find_header(head.headers, "x-mime")), *length};
  const std::string& conversation = *ticket.conversation;
  if (auto stored = hub.store().insert_file(info, conversation, path, hub.clock_ms() / 1000); !stored) {
    drop();
    hub.log(LogLevel::error, kServer, "cannot store an upload: " + stored.error());
    return write_text_response(fd, 500, "cannot store");
  }
  (void)hub.audit("file.put", ticket.actor, "web", conversation,
                  qm::proto::Value(qm::proto::Object{{"file", info.id}, {"name", info.name}, {"size", info.size}}));
  write_json_response(fd, 200, qm::proto::serialize_attachment_info(info));
}

}  // namespace

std::chrono::milliseconds UploadTimes::whole(std::uint64_t length) const {
  const std::uint64_t rate = std::max<std::uint64_t>(min_bytes_per_sec, 1);
  return base + std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
}

bool upload_keeps_room(const TransferLimits& limits, std::uint64_t size, std::uint64_t available,
                       std::uint64_t length) {
  if (length > available) return false;
  const std::uint64_t left = available - length;
  return left >= limits.keep_free_bytes && left >= size / 100 * limits.keep_free_percent;
}

void handle_files(Hub& hub, int fd, const RequestHead& head, std::string_view ticket, TransferSlots& slots,
                  const TransferLimits& limits, const UploadTimes& times) {
  const bool is_get = head.method == "GET";
  const std::string text(ticket);
  // Only the path the ticket was granted as: no query, nothing else that a reader might drop.
  if (head.target != "/v1/files/" + text) return write_text_response(fd, 403, "no such ticket");
  // The caller's share is checked before the ticket is spent, so a refused request can be tried
  // again with the same ticket.
  auto seen = hub.file_tickets().find(text, is_get);
  if (!seen) return write_text_response(fd, 403, "no such ticket");
  auto slot = slots.take(seen->actor);
  if (!slot)
    return write_http_response(fd, 429, "text/plain", {{"Retry-After", "5"}}, "too many transfers at once");
  // Taken before anything else is looked at: whatever happens next, the ticket is spent.
  auto grant = hub.file_tickets().take(text, is_get);
  if (!grant) return write_text_response(fd, 403, "no such ticket");
  // A ticket a signed-in device was given: the listener keeps this transfer, however long, out of
  // the connections it may close to make room.
  if (head.signed_in) head.signed_in();
  if (is_get) return download(hub, fd, *grant->file_id);
  if (!grant->conversation) return write_text_response(fd, 403, "no such ticket");  // granted by no one here
  upload(hub, fd, head, *grant, times, limits);
}

}  // namespace qm::hub
