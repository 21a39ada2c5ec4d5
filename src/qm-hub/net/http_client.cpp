/*
 * Makes the hub's outgoing HTTP requests. parse_url splits a URL into host, port, path and TLS
 * flag. connect_stream resolves the host, connects with a bounded non-blocking connect and wraps
 * the socket in a NetStream, with an SSL session from the one shared context when TLS is asked.
 * The private exchange writes a single request with Connection: close, skips interim replies and
 * reads the body framed as chunked, by Content-Length or by the end of the stream. http_request
 * chains these and arms the stop callback; every failure comes back as text in base::Result, and
 * post_json and parse_json_reply add JSON on either side.
 */
#include "qm-hub/net/http_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stop_token>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/deadline.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/shutdown_on_stop.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/net/http_server.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using base::fail;

// Size of the stack buffer for head reads and of each body read when no length is declared;
// ChunkedReader also uses it as the point at which decoded raw bytes are dropped.
constexpr std::size_t kReadPiece = 16384;
// The most a body read asks for at once.
constexpr std::size_t kBodyPiece = 262144;
// Checked before each read, so with reads of up to 16384 bytes a head without its blank line can
// reach about 81920 bytes before it is refused.
constexpr std::size_t kMaxReplyHead = 65536;
// A chunk-size line, extensions included, longer than this is not one.
constexpr std::size_t kMaxChunkLine = 4096;

// Requests are built from this text: a space or a control character would split them.
bool holds_space_or_control(std::string_view url) {
  // Taken as unsigned so UTF-8 bytes above 0x7f pass while DEL is caught; 0x20 itself, the space,
  // counts as refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ERR_get_error takes the oldest queued error; clearing the rest keeps them out of this thread's
// next TLS call.
std::string tls_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue still yields a message, so a failure never reads as empty text.
  if (code == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed": the reason is what people read.
  std::string_view text(buf);
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  return std::string(text);
}

// True at the first matching entry; a directory that cannot be opened counts as holding none.
// "5a3f0c1e.0" matches: ten characters, a dot at index 8, hex before it.
bool dir_has_hashed_certs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // c_rehash names: eight hex digits, a dot, a number.
    std::string_view name(e->d_name);
    if (name.size() >= 10 && name[8] == '.' && base::parse_hex_unsigned(name.substr(0, 8))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

struct TlsConfig {
  SSL_CTX* ctx = nullptr;
  std::string error;
};

// Returns a context only when at least one root certificate source is usable. Peer verification is
// required and TLS 1.2 is the floor; partial writes let SSL_write_ex report fewer bytes, which
// write_all loops over.
TlsConfig build_tls_config() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return {nullptr, tls_error_text()};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The trust-store loader's own places, SSL_CERT_FILE and SSL_CERT_DIR first.
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  std::string file = file_env ? file_env : X509_get_default_cert_file();
  std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool any = false;
  // The file counts only when loading left objects in the store; a readable file with no
  // certificates adds nothing.
  if (!file.empty() && SSL_CTX_load_verify_file(ctx, file.c_str()) == 1) {
    any = sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
  }
  // Failed loads leave entries in the OpenSSL error queue; clearing them keeps a later
  // tls_error_text from reporting them.
  ERR_clear_error();
  // Hashed directories are read lazily; one certificate name in one of them is enough here.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && dir_has_hashed_certs(dir) && SSL_CTX_load_verify_dir(ctx, dir.c_str()) == 1) any = true;
    at = end + 1;
  }
  ERR_clear_error();
  // The context is freed here, so a failed build owns nothing.
  if (!any) {
    SSL_CTX_free(ctx);
    return {nullptr, "no root certificates were found on this machine, so HTTPS cannot be checked"};
  }
  return {ctx, {}};
}

std::string io_error_text(int err) {
  // A socket time-out reads as "would block"; say what it was.
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return base::os_error_text(err);
}

// False (errno set) when a time-out could not be set: the socket would then wait without a bound.
[[nodiscard]] bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero or negative time-out becomes 1 ms, because an all-zero timeval would disable the
  // time-out. Example: 2500 ms gives {2 s, 500000 us}.
  auto ms = timeout.count() > 0 ? timeout.count() : 1;
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// One TCP connect bounded by the time-out, and cut short by a stop; the socket is blocking again
// afterwards.
[[nodiscard]] qm::base::Result<base::UniqueFd> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout,
                                                           const std::stop_token& stop) {
  // Non-blocking so connect returns EINPROGRESS and the wait below can be bounded; close-on-exec
  // keeps the socket out of child processes.
  base::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return fail(base::os_error_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(base::os_error_text(errno));
    // The callback exists only for this wait; the stop check right after it reports
    // kRequestStopped whatever the wait itself returned.
    std::stop_callback cut(stop, base::ShutdownOnStop{fd.get()});
    auto ready = base::wait_ready(fd.get(), POLLOUT, base::Deadline::after(timeout));
    if (stop.stop_requested()) return fail(std::string(kRequestStopped));
    if (!ready) return fail(io_error_text(ready.error().code));
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(base::os_error_text(err));
  }
  // Back to blocking so that later reads and writes wait, each bounded by set_timeouts.
  if (auto blocking = base::set_nonblocking(fd.get(), false); !blocking)
    return fail(base::os_error_text(blocking.error().code));
  return fd;
}

}  // namespace

// ---- addresses ----

qm::base::Result<ParsedUrl> parse_url(std::string_view url) {
  const std::string whole(url);
  if (holds_space_or_control(url)) return fail(whole + ": the URL holds a space or a control character");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(whole + ": no scheme");
  std::string_view scheme = url.substr(0, sep);
  ParsedUrl out;
  // ws and wss are accepted here as well; http_request refuses them after parsing.
  if (scheme == "https" || scheme == "wss") out.tls = true;
  else if (scheme != "http" && scheme != "ws") {
    return fail(fmt::format("{}: the scheme {} is not supported", whole, base::quote_for_message(scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest;
  auto end = rest.find_first_of("/?");
  if (end == std::string_view::npos) {
    out.path = "/";
  } else {
    authority = rest.substr(0, end);
    out.path = rest[end] == '/' ? std::string(rest.substr(end)) : "/" + std::string(rest.substr(end));
  }
  // Only the authority is searched, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return fail(whole + ": a URL with credentials in it is not accepted");

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // A bracketed IPv6 address alone: its colons are not a port's.
  const bool bare_ipv6 = authority.starts_with('[') && authority.ends_with(']');
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !bare_ipv6) {
    std::string_view after = authority.substr(colon + 1);
    bool after_bracket = colon > 0 && authority[colon - 1] == ']';
    bool digits = !after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos;
    // A colon right after ']' ends the host only when digits follow; any other last colon splits,
    // and parse_unsigned then judges the port text, so "h:x" fails as a bad port. "[::1]:8080"
    // gives host "[::1]" and port 8080 before the brackets are stripped.
    if (!after_bracket || digits) {
      host = authority.substr(0, colon);
      port_text = after;
    }
  }
  out.port = out.tls ? 443 : 80;
  if (port_text) {
    auto port = base::parse_unsigned(*port_text, 65535);
    if (!port) return fail(whole + ": bad port");
    out.port = static_cast<std::uint16_t>(*port);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return fail(whole + ": no host");
  out.host = std::string(host);
  return out;
}

std::string address_label(const ParsedUrl& url) {
  // IPv6 hosts are bracketed again for the Host header and messages: host "::1", port 8443 with
  // TLS gives "[::1]:8443", while "example.org" on 443 gives just the name.
  std::string label = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? 443 : 80)) label += fmt::format(":{}", url.port);
  return label;
}

// ---- streams ----

qm::base::Result<ssl_ctx_st*> shared_tls_config() {
  // Built by whichever thread comes first; the others wait for it.
  static const TlsConfig config = build_tls_config();
  // A failed build is cached, so every later call returns the same error without retrying.
  if (!config.ctx) return fail(config.error);
  return config.ctx;
}

NetStream::NetStream(base::UniqueFd socket, ssl_st* tls) noexcept : socket_(std::move(socket)), tls_(tls) {}
// The moved-from stream is left without a session, so only one object ever frees it.
NetStream::NetStream(NetStream&& other) noexcept
    : socket_(std::move(other.socket_)), tls_(std::exchange(other.tls_, nullptr)) {}
NetStream& NetStream::operator=(NetStream&& other) noexcept {
  if (this != &other) {
    // The session held before the move is freed first so that it is not lost.
    if (tls_) SSL_free(tls_);
    socket_ = std::move(other.socket_);
    tls_ = std::exchange(other.tls_, nullptr);
  }
  return *this;
}
NetStream::~NetStream() {
  if (tls_) SSL_free(tls_);
}

// errno is saved before SSL_get_error can change it; `reading` only chooses which text describes
// an unexpected end.
NetStream::Step NetStream::tls_step(int rc, bool reading) {
  int saved = errno;
  int err = SSL_get_error(tls_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return {Io::would_block, 0, {}};
    case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return {Io::end, 0, {}};
    case SSL_ERROR_SYSCALL:
      // An empty error queue means a plain OS failure or an end without close_notify; because
      // read_some and write_some zero errno first, a saved 0 means the peer simply closed.
      if (ERR_peek_error() == 0) {
        ERR_clear_error();
        if (saved == EAGAIN || saved == EWOULDBLOCK) return {Io::would_block, 0, {}};
        if (saved == 0) return {Io::failed, 0, reading ? "unexpected end of the TLS stream" : "the TLS stream broke"};
        return {Io::failed, 0, base::os_error_text(saved)};
      }
      break;
    default: break;
  }
  std::string text = tls_error_text();
  // The verify result is appended so that a certificate failure names its cause next to the
  // generic reason.
  long verify = SSL_get_verify_result(tls_);
  if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return {Io::failed, 0, std::move(text)};
}

NetStream::Step NetStream::read_some(char* buf, std::size_t len) {
  if (tls_) {
    std::size_t got = 0;
    // Queue and errno are cleared so tls_step judges only this call's outcome.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read_ex(tls_, buf, len, &got);
    if (rc == 1) return {Io::ok, got, {}};
    return tls_step(rc, true);
  }
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buf, len, 0);
    if (n > 0) return {Io::ok, static_cast<std::size_t>(n), {}};
    // Zero bytes from recv is an orderly close by the peer, reported as end rather than failure.
    if (n == 0) return {Io::end, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::would_block, 0, {}};
    return {Io::failed, 0, base::os_error_text(errno)};
  }
}

NetStream::Step NetStream::write_some(const char* data, std::size_t len) {
  if (tls_) {
    std::size_t put = 0;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write_ex(tls_, data, len, &put);
    if (rc == 1) return {Io::ok, put, {}};
    return tls_step(rc, false);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error text instead of SIGPIPE.
    ssize_t n = ::send(socket_.get(), data, len, MSG_NOSIGNAL);
    if (n > 0) return {Io::ok, static_cast<std::size_t>(n), {}};
    if (n == 0) return {Io::failed, 0, "Connection reset while sending"};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::would_block, 0, {}};
    return {Io::failed, 0, base::os_error_text(errno)};
  }
}

qm::base::Result<void> NetStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    Step step = write_some(bytes.data(), bytes.size());
    switch (step.io) {
      case Io::ok: bytes.remove_prefix(step.bytes); break;
      // With a blocking socket this means the send time-out ran out, so it is reported as a
      // time-out.
      case Io::would_block: return fail(io_error_text(ETIMEDOUT));
      case Io::end: return fail("Connection reset while sending");
      case Io::failed: return fail(step.error);
    }
  }
  return {};
}

void NetStream::close_tls() noexcept {
  if (!tls_) return;
  (void)SSL_shutdown(tls_);
  ERR_clear_error();
}

qm::base::Result<NetStream> connect_stream(const ParsedUrl& url, std::chrono::milliseconds timeout,
                                           const std::stop_token& stop) {
  const std::string label = address_label(url);
  // Plain HTTP is refused before any lookup unless the host is this machine.
  if (!url.tls && !is_loopback_host(url.host)) {
    return fail(label + ": without TLS only this machine may be the other end (use https or wss)");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only address families the machine has configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
    // Without an address of its own family configured (a box with loopback only) try again plainly.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) return fail(fmt::format("{}: {}", label, rc == EAI_SYSTEM ? base::os_error_text(errno) : gai_strerror(rc)));
  // Owns the list from here on, so every return below frees it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (!found) return fail(label + ": no address");

  std::optional<std::string> last;
  base::UniqueFd socket;
  // Addresses are tried in resolver order, each with the whole time-out, so n unreachable
  // addresses can take n times the time-out; only the last failure is reported.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (stop.stop_requested()) return fail(std::string(kRequestStopped));
    auto fd = connect_one(*ai, timeout, stop);
    if (fd) {
      socket = std::move(*fd);
      break;
    }
    last = fmt::format("{}: {}", label, fd.error());
  }
  if (!socket) return fail(last.value_or(label + ": no address"));
  int one = 1;
  // Without TCP_NODELAY small writes only wait a little longer: not worth failing over.
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set after the connect so that every later read and write is bounded too.
  if (!set_timeouts(socket.get(), timeout)) return fail(fmt::format("{}: {}", label, base::os_error_text(errno)));
  if (!url.tls) return NetStream(std::move(socket), nullptr);

  auto config = shared_tls_config();
  if (!config) return fail(config.error());
  SSL* ssl = SSL_new(*config);
  if (!ssl) return fail(tls_error_text());
  // The stream now owns the session, so each failure return below frees it through the destructor.
  NetStream stream(std::move(socket), ssl);
  // The name the certificate must carry: an IP address is checked as one, anything else as a DNS name.
  in6_addr ip{};
  // in6_addr is large enough to receive either family's parsed address.
  bool is_ip = ::inet_pton(AF_INET, url.host.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, url.host.c_str(), &ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 && SSL_set1_host(ssl, url.host.c_str()) == 1;
  if (!named) return fail(fmt::format("{}: {}", url.host, tls_error_text()));
  if (SSL_set_fd(ssl, stream.fd()) != 1) return fail(tls_error_text());
  // Only marks the session as a client; the handshake runs inside the first SSL_read_ex or
  // SSL_write_ex.
  SSL_set_connect_state(ssl);
  return stream;
}

// ---- requests ----

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Case-insensitive linear search; with duplicate names the first one wins.
  for (const auto& [n, v] : headers) {
    if (base::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

ChunkedReader::State ChunkedReader::feed(std::string_view bytes) {
  // Once complete or failed, further bytes are ignored and the final state is returned.
  if (state_ != State::more) return state_;
  raw_.append(bytes);
  return step();
}

// raw_ holds undecoded bytes from at_; the loop alternates between a size line (pending_ empty)
// and that chunk's data plus two bytes. Example "5\r\nhello\r\n0\r\n\r\n": line "5" sets pending 5
// and at_ 3, "hello" is appended and at_ becomes 10, then the size 0 completes.
ChunkedReader::State ChunkedReader::step() {
  for (;;) {
    std::string_view rest = std::string_view(raw_).substr(at_);
    if (!pending_) {
      auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) {
        // A size line with no CRLF within 4096 bytes fails instead of letting raw_ grow.
        if (rest.size() > kMaxChunkLine) {
          error_ = "bad chunked reply";
          return state_ = State::failed;
        }
        break;
      }
      std::string_view line = rest.substr(0, eol);
      // Chunk extensions after ';' are dropped before the hex size is parsed.
      if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
      auto size = base::parse_hex_unsigned(base::trim_white_space(line));
      if (!size) {
        error_ = "bad chunk size";
        return state_ = State::failed;
      }
      at_ += eol + 2;
      // Trailers after the last chunk are not read.
      if (*size == 0) return state_ = State::complete;
      pending_ = *size;
      continue;
    }
    // Waits until the whole chunk and the two bytes after it are present; checking size first
    // keeps the subtraction from wrapping.
    if (rest.size() < 2 || rest.size() - 2 < *pending_) break;
    body_.append(rest.substr(0, static_cast<std::size_t>(*pending_)));
    at_ += static_cast<std::size_t>(*pending_) + 2;
    pending_.reset();
  }
  // What is decoded is not kept twice.
  if (at_ > kReadPiece) {
    raw_.erase(0, at_);
    at_ = 0;
  }
  return state_;
}

qm::base::Result<void> ChunkedReader::finish() const {
  switch (state_) {
    case State::complete: return {};
    case State::failed: return fail(error_);
    case State::more: break;
  }
  // Still expecting more when the stream ended: truncated when a chunk's data was awaited,
  // otherwise the stream stopped inside a size line.
  return fail(pending_ ? "truncated chunked reply" : "bad chunked reply");
}

// The whole raw body is fed at once, so finish alone decides the outcome.
qm::base::Result<std::string> decode_chunked(std::string_view raw) {
  ChunkedReader reader;
  reader.feed(raw);
  if (auto done = reader.finish(); !done) return fail(done.error());
  return reader.take_body();
}

// The buffer is searched before any read, so bytes already held, such as those after an interim
// reply, are checked first.
qm::base::Result<std::size_t> read_reply_head(NetStream& stream, std::string& buffer) {
  char piece[kReadPiece];
  for (;;) {
    if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    if (buffer.size() > kMaxReplyHead) return fail("the reply's head is too long");
    NetStream::Step step = stream.read_some(piece, sizeof piece);
    switch (step.io) {
      case NetStream::Io::ok: buffer.append(piece, step.bytes); break;
      case NetStream::Io::end: return fail("the server closed the connection before the reply");
      case NetStream::Io::would_block: return fail("read: " + io_error_text(ETIMEDOUT));
      case NetStream::Io::failed: return fail("read: " + step.error);
    }
  }
}

namespace {

// One request written and its reply read on a connected stream.
qm::base::Result<HttpReply> exchange(NetStream& stream, std::string_view method, const ParsedUrl& parsed,
                                     const HeaderPairs& headers, std::optional<std::string_view> body,
                                     std::size_t max_body) {
  // Connection: close lets the end of the stream end an unframed body and means no connection is
  // reused.
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept: */*\r\nUser-Agent: quellmark-hub\r\n", method,
      parsed.path, address_label(parsed));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  // A given body, even an empty one, always gets Content-Length: an empty body sends
  // "Content-Length: 0".
  head += body ? fmt::format("Content-Length: {}\r\n\r\n", body->size()) : std::string("\r\n");
  if (body) head.append(*body);
  if (auto written = stream.write_all(head); !written) return fail("write: " + written.error());

  std::string buffer;
  std::size_t head_end = 0;
  ReplyHead reply_head;
  for (;;) {
    auto head_length = read_reply_head(stream, buffer);
    if (!head_length) return fail(head_length.error());
    head_end = *head_length;
    reply_head = parse_reply_head(std::string_view(buffer).substr(0, head_end));
    if (!reply_head.ok) return fail("bad reply: " + reply_head.error);
    if (reply_head.status == 0) return fail("no status");
    // An interim reply (103 Early Hints and the like) is followed by the real one.
    if (reply_head.status >= 200 || reply_head.status == 101) break;
    // The interim head is dropped and the next head is read from what follows it.
    buffer.erase(0, head_end);
  }
  std::optional<std::string> read_error;
  std::optional<std::uint64_t> length;
  // Straight into the buffer's end, never past a declared length: a long body is read without
  // a copy of each piece, and the room reserved for it is never outgrown.
  auto read_more = [&] {
    const std::size_t had = buffer.size();
    std::size_t want = kReadPiece;
    // Body reads are capped at 262144 bytes and never past the declared length: length 300000 with
    // 100000 held asks for 200000.
    if (length && *length > had) want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, *length - had));
    NetStream::Step step;
    buffer.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
      step = stream.read_some(data + had, want);
      // The string keeps only the bytes actually read; on any other outcome it returns to its
      // earlier size.
      return had + (step.io == NetStream::Io::ok ? step.bytes : 0);
    });
    switch (step.io) {
      case NetStream::Io::ok: return true;
      case NetStream::Io::end: return false;
      case NetStream::Io::would_block: read_error = io_error_text(ETIMEDOUT); return false;
      case NetStream::Io::failed: read_error = step.error; return false;
    }
    return false;
  };

  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(reply_head.status);
  reply.headers = std::move(reply_head.headers);
  const auto too_long = [max_body] { return fail(fmt::format("the reply is longer than {} bytes", max_body)); };

  // These replies never carry a body, whatever their framing headers say.
  if (method == "HEAD" || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;

  auto encoding = reply.header("Transfer-Encoding");
  // Any Transfer-Encoding that contains "chunked", in any case, takes the chunked path.
  const bool chunked = encoding && base::ascii_lower(*encoding).find("chunked") != std::string::npos;
  if (chunked) {
    ChunkedReader reader;
    auto state = reader.feed(std::string_view(buffer).substr(head_end));
    buffer.clear();
    while (state == ChunkedReader::State::more) {
      // promised() counts the chunk still awaited, so an announced oversize chunk fails before its
      // data arrives.
      if (reader.promised() > max_body) return too_long();
      if (!read_more()) {
        if (read_error) return fail("read: " + *read_error);
        // A clean end of the stream leaves the verdict to finish.
        break;
      }
      state = reader.feed(buffer);
      buffer.clear();
    }
    if (auto done = reader.finish(); !done) return fail(done.error());
    // Checked again because the last feed can add data beyond the limit.
    if (reader.body().size() > max_body) return too_long();
    reply.body = reader.take_body();
    return reply;
  }

  // A Content-Length that does not parse leaves no length, so the body is then read to the end of
  // the stream.
  if (auto cl = reply.header("Content-Length")) length = base::parse_unsigned(*cl, UINT64_MAX);
  if (length && *length > max_body) return too_long();
  buffer.erase(0, head_end);
  if (length) buffer.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    if (length && buffer.size() >= *length) {
      // What follows the declared length is not part of this reply.
      buffer.resize(static_cast<std::size_t>(*length));
      break;
    }
    // Without a declared length this check is the only bound on the body, so it runs on each
    // round.
    if (buffer.size() > max_body) return too_long();
    if (!read_more()) {
      if (length) {
        if (read_error) return fail("read: " + *read_error);
        return fail("the server closed the connection before the end of the reply");
      }
      // Without framing the end of the stream ends the body, also when a TLS peer drops the
      // connection without closing it properly.
      break;
    }
  }
  if (buffer.size() > max_body) return too_long();
  reply.body = std::move(buffer);
  return reply;
}

}  // namespace

qm::base::Result<HttpReply> http_request(std::string_view method, std::string_view url, const HeaderPairs& headers,
                                         std::optional<std::string_view> body, std::chrono::milliseconds timeout,
                                         std::size_t max_body, const std::stop_token& stop) {
  // parse_url also accepts ws and wss, so the scheme is checked right after it.
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  if (!url.starts_with("http://") && !url.starts_with("https://")) return fail(std::string(url) + ": not an http(s) URL");
  for (const auto& [name, value] : headers) {
    // A CR or LF in a name or value would start a new header line, so the request is refused.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail("a header holds a line break");
    }
  }
  auto stream = connect_stream(*parsed, timeout, stop);
  if (!stream) return fail(stream.error());
  // Declared after the stream, so it ends before the socket closes.
  std::stop_callback cut(stop, base::ShutdownOnStop{stream->fd()});
  auto reply = exchange(*stream, method, *parsed, headers, body, max_body);
  // Once a stop was asked, any failure reads as kRequestStopped, whatever the cut connection
  // produced.
  if (!reply && stop.stop_requested()) return fail(std::string(kRequestStopped));
  return reply;
}

qm::base::Result<HttpReply> post_json(std::string_view url, const HeaderPairs& headers, const proto::Value& value,
                                      std::chrono::milliseconds timeout, const std::stop_token& stop) {
  HeaderPairs all = headers;
  // The header is appended to the caller's list, so a caller's own Content-Type is sent as well.
  all.emplace_back("Content-Type", "application/json");
  std::string body = proto::to_json(value);
  // Replies are capped at kJsonReplyLimit, which is 4194304 bytes.
  return http_request("POST", url, all, body, timeout, kJsonReplyLimit, stop);
}

qm::base::Result<proto::Value> parse_json_reply(const HttpReply& reply) {
  auto value = proto::json_value_from_bytes(reply.body);
  if (!value) {
    // The error shows the first 200 bytes of the body after any invalid UTF-8 is repaired.
    return fail(fmt::format("not JSON ({}): {}", value.error(),
                            base::truncate_text(base::to_valid_utf8(reply.body), 200)));
  }
  return std::move(*value);
}

}  // namespace qm::hub
