#pragma once
// Every Messages API request is one run of the system's curl: the body in a private file, the
// headers (the key among them) in a configuration fed on curl's standard input, never among its
// arguments; the HTTP status read back after the answer's last line feed.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-proto/json_value.hpp"

namespace qm::agent {

// A JSON answer with a 2xx status.
struct Answer {
  proto::Value body;
  std::uint16_t status = 0;
};
// A JSON answer with any other status; `message` is its "error"."message", else empty.
struct HttpError {
  std::string message;
  proto::Value body;
  std::uint16_t status = 0;
};
// No usable answer: why, for a person.
struct Unreachable {
  std::string text;
};
using ApiOutcome = std::variant<Answer, HttpError, Unreachable>;

using RetryPauses = std::array<std::chrono::milliseconds, 3>;
inline constexpr RetryPauses kDefaultRetryPauses{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                                                 std::chrono::milliseconds(15000)};

// A new folder "qm-agent-{pid}-{nanoseconds}" with mode 0700 in XDG_RUNTIME_DIR when that names a
// directory, else in TMPDIR (when not empty), else in /tmp; the system's error text on failure.
[[nodiscard]] base::Result<std::string> private_request_dir();

// The file the request bodies of this run are written to, inside the request folder.
std::string request_body_path(const std::string& request_dir);

// One header line as a curl configuration line: header = "VALUE", backslashes doubled and quotes
// escaped.
std::string quote_curl_value(std::string_view header_line);

struct CurlCall {
  std::vector<std::string> args;  // without the program name
  std::string config;             // for curl's standard input
};
CurlCall curl_config(std::string_view base_url, std::string_view key, std::string_view body_path, bool fallbacks_on);

// One attempt with a body already written as compact JSON.
ApiOutcome run_curl(const std::string& request_dir, std::string_view base_url, std::string_view key,
                    std::string_view body_json, bool fallbacks_on);

// Up to four attempts of a body written as compact JSON: Unreachable, 429 and 500 and above are
// retried after the next pause.
ApiOutcome call_api(const std::string& request_dir, std::string_view base_url, std::string_view key,
                    std::string_view body_json, bool fallbacks_on, const RetryPauses& pauses);

}  // namespace qm::agent
