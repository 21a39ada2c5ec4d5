#pragma once
// The hub's own client for every outgoing HTTP request: HTTP/1.1, one request per connection,
// TLS with the system's trust store for every host but this machine. Plain blocking code on the
// caller's thread; the connect and each read and write get the caller's whole time-out. A stop
// token, where one is given, cuts a connect or an exchange in progress short (a long poll's stop).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm-base/fd.hpp"
#include "qm-base/result.hpp"
#include "qm-proto/json_value.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace qm::hub {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ParsedUrl {
  std::string host;  // without brackets
  std::string path;  // path and query for the request line; at least "/"
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const ParsedUrl&) const = default;
};

[[nodiscard]] qm::base::Result<ParsedUrl> parse_url(std::string_view url);
// Host (bracketed when it holds ":"), then ":port" unless the port is the scheme's default.
std::string address_label(const ParsedUrl& url);

// The one TLS configuration of the process, built on first use; a failure stays for good.
[[nodiscard]] qm::base::Result<ssl_ctx_st*> shared_tls_config();

// A connected stream, plain or TLS; reading and writing go through the TLS session when there
// is one. The TLS handshake runs on the first read or write.
class NetStream {
 public:
  enum class Io { ok, would_block, end, failed };
  struct Step {
    Io io = Io::ok;
    std::size_t bytes = 0;
    std::string error;  // when failed
  };

  NetStream(base::UniqueFd socket, ssl_st* tls) noexcept;
  NetStream(NetStream&& other) noexcept;
  NetStream& operator=(NetStream&& other) noexcept;
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  ~NetStream();

  // One read or write; with blocking sockets "would block" means a socket time-out ended it.
  Step read_some(char* buf, std::size_t len);
  Step write_some(const char* data, std::size_t len);
  // Every byte, or the error's text.
  [[nodiscard]] qm::base::Result<void> write_all(std::string_view bytes);
  // A TLS stream's close_notify, as far as it goes without waiting; failures are ignored.
  void close_tls() noexcept;

  int fd() const noexcept { return socket_.get(); }
  bool is_tls() const noexcept { return tls_ != nullptr; }

 private:
  Step tls_step(int rc, bool reading);
  base::UniqueFd socket_;
  ssl_st* tls_ = nullptr;
};

[[nodiscard]] qm::base::Result<NetStream> connect_stream(const ParsedUrl& url, std::chrono::milliseconds timeout,
                                                        const std::stop_token& stop = {});

struct HttpReply {
  std::uint16_t status = 0;
  HeaderPairs headers;  // as received; values valid UTF-8, trimmed
  std::string body;     // decoded when it came chunked
  std::optional<std::string> header(std::string_view name) const;
};

// Reads into `buffer` until it holds a reply head's blank line; the head's length, blank line
// included. What follows the head in `buffer` was read with it.
[[nodiscard]] qm::base::Result<std::size_t> read_reply_head(NetStream& stream, std::string& buffer);

// The failure's text once `stop` was asked, whatever the cut connection showed.
inline constexpr std::string_view kRequestStopped = "the request was stopped";

[[nodiscard]] qm::base::Result<HttpReply> http_request(std::string_view method, std::string_view url,
                                                       const HeaderPairs& headers, std::optional<std::string_view> body,
                                                       std::chrono::milliseconds timeout, std::size_t max_body,
                                                       const std::stop_token& stop = {});

// Reads a chunked body as it arrives and stops at its size-0 chunk, so chunk data that holds
// the bytes of an end marker is just data.
class ChunkedReader {
 public:
  enum class State { more, complete, failed };
  // Takes more raw bytes; the decoded body grows in `body()`.
  State feed(std::string_view bytes);
  // The stream ended: complete, or the failure's text.
  [[nodiscard]] qm::base::Result<void> finish() const;
  const std::string& body() const noexcept { return body_; }
  // The least the body will come to: what is decoded plus the chunk still awaited.
  std::uint64_t promised() const noexcept { return body_.size() + pending_.value_or(0); }
  std::string take_body() noexcept { return std::move(body_); }
  const std::string& error() const noexcept { return error_; }

 private:
  State step();
  std::string raw_;
  std::size_t at_ = 0;
  std::string body_;
  std::optional<std::uint64_t> pending_;  // size of the chunk whose data is awaited
  State state_ = State::more;
  std::string error_;
};

[[nodiscard]] qm::base::Result<std::string> decode_chunked(std::string_view raw);

inline constexpr std::size_t kJsonReplyLimit = 4194304;
[[nodiscard]] qm::base::Result<HttpReply> post_json(std::string_view url, const HeaderPairs& headers,
                                                    const proto::Value& value, std::chrono::milliseconds timeout,
                                                    const std::stop_token& stop = {});
[[nodiscard]] qm::base::Result<proto::Value> parse_json_reply(const HttpReply& reply);

}  // namespace qm::hub
