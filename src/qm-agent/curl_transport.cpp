/*
 * Sends one Messages API request per curl run and turns what curl prints into an Answer, an
 * HttpError or an Unreachable. run_curl writes the body to a file in the request folder and builds
 * the arguments and header configuration with curl_config. It then runs curl with bounded output
 * and a deadline, and removes the file again. read_curl_output splits off the status and parses
 * the JSON, and call_api repeats run_curl after the given pauses while worth_retrying allows.
 */
#include "qm-agent/curl_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::agent {

namespace {

using proto::Value;

// curl gives up by itself after 600 s; the extra time only bounds a curl that hangs anyway.
constexpr auto kCurlLimit = std::chrono::seconds(600);
constexpr auto kCurlHardLimit = std::chrono::seconds(615);
// Answers are at most a few megabytes. The bounds keep a broken or hostile peer from filling
// memory: the size bounds the text, the count bounds the parsed tree (each value costs tens of
// bytes, so a text of small numbers would otherwise grow twenty-fold when read).
constexpr std::size_t kAnswerLimit = 16u << 20;
constexpr std::size_t kAnswerValues = 1u << 20;
constexpr std::size_t kStatusRoom = 16;  // curl's "\n" and status after the body
constexpr std::size_t kCurlErrorLimit = 64u << 10;

std::string_view trim(std::string_view s) { return base::trim_white_space(s); }

// False for a null or empty path, so an unset or empty variable falls through to the next choice.
bool is_directory(const char* path) {
  struct stat st{};
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The body file made anew for each attempt: nothing that was at its name is written through.
[[nodiscard]] qm::base::OsResult<void> write_body(const std::string& path, std::string_view body) {
  ::unlink(path.c_str());
  // The name was just unlinked; O_EXCL with O_NOFOLLOW make open fail rather than follow anything
  // recreated there in between.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::os_fail(errno);
  if (auto wrote = base::write_all(fd.get(), body); !wrote) return wrote;
  return fd.close();
}

// curl prints the body, then a line feed and the status; the last line feed splits them, so
// "{}\n429" gives status 429 and the text "{}".
ApiOutcome read_curl_output(std::string_view raw) {
  std::string out = base::to_valid_utf8(raw);
  auto cut = out.rfind('\n');
  if (cut == std::string::npos) return Unreachable{"curl gave no status"};
  // A status that is not a number or is over 65535 makes the output unusable.
  auto status = base::parse_unsigned(trim(std::string_view(out).substr(cut + 1)), 65535);
  if (!status) return Unreachable{"curl gave no status"};
  auto code = static_cast<std::uint16_t>(*status);
  std::string_view text = std::string_view(out).substr(0, cut);
  proto::Reader reader(text);
  reader.limit_values(kAnswerValues);
  // The value exists before reading so read_value can fill it; any parse error drops it.
  std::optional<Value> body(std::in_place);
  if (!reader.read_value(*body) || !reader.finish()) body.reset();
  // An error text starting with "more than " tells the value limit apart from text that is simply
  // not JSON.
  if (!body && reader.error().starts_with("more than "))
    return Unreachable{fmt::format("the answer holds more than {} JSON values (status {}); refused", kAnswerValues, code)};
  if (!body)
    return Unreachable{fmt::format("the answer is not JSON (status {}): {}", code, base::first_chars(text, 200))};
  // Any 2xx is an Answer; every other status keeps the parsed body and, when present, the error
  // message.
  if (code >= 200 && code <= 299) return Answer{std::move(*body), code};
  std::string message;
  if (const Value* error = body->find("error"))
    if (const Value* m = error->find("message"); m && m->is_string()) message = m->as_string();
  return HttpError{std::move(message), std::move(*body), code};
}

bool worth_retrying(const ApiOutcome& outcome) {
  // Unreachable also covers non-JSON, oversized answers and curl failures, so those are retried
  // too; other 4xx statuses are final.
  if (std::holds_alternative<Unreachable>(outcome)) return true;
  if (const auto* e = std::get_if<HttpError>(&outcome)) return e->status == 429 || e->status >= 500;
  return false;
}

}  // namespace

base::Result<std::string> private_request_dir() {
  std::string base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_directory(runtime))
    base = runtime;
  else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)  // an empty one would mean the root
    base = tmp;
  else
    base = "/tmp";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
  // For example, base /tmp, pid 4242 and 123456789 ns give /tmp/qm-agent-4242-123456789.
  std::string dir = fmt::format("{}/qm-agent-{}-{}", base, ::getpid(), nanos);
  // mkdir refuses an existing name, so nobody can hand us a folder or a link made in advance.
  if (::mkdir(dir.c_str(), 0700) != 0) return base::fail(base::os_error_text(errno));
  return dir;
}

std::string request_body_path(const std::string& request_dir) {
  // The same name for every attempt of this process; write_body removes any earlier file first.
  return fmt::format("{}/qm-agent-{}.json", request_dir, ::getpid());
}

// Only backslashes and double quotes are escaped: a"b\c becomes header = "a\"b\\c".
std::string quote_curl_value(std::string_view header_line) {
  std::string value;
  value.reserve(header_line.size() + 2);
  for (char c : header_line) {
    if (c == '\\') value += "\\\\";
    else if (c == '"') value += "\\\"";
    else value += c;
  }
  return fmt::format("header = \"{}\"", value);
}

CurlCall curl_config(std::string_view base_url, std::string_view key, std::string_view body_path, bool fallbacks_on) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  CurlCall call;
  // With "--config -", curl reads the header lines from standard input; --write-out appends the
  // status line that read_curl_output expects.
  call.args = {"--silent",   "--show-error", "--max-time", std::to_string(kCurlLimit.count()),
               "--config",   "-",            "--data-binary", fmt::format("@{}", body_path),
               "--write-out", "\n%{http_code}", fmt::format("{}/v1/messages", base_url)};
  std::vector<std::string> headers{fmt::format("x-api-key: {}", key), "anthropic-version: 2023-06-01",
                                   "content-type: application/json", "user-agent: qm-agent"};
  if (fallbacks_on) headers.emplace_back("anthropic-beta: server-side-fallback-2026-07-01");
  for (const auto& h : headers) {
    call.config += quote_curl_value(h);
    call.config += '\n';
  }
  return call;
}

ApiOutcome run_curl(const std::string& request_dir, std::string_view base_url, std::string_view key,
                    std::string_view body_json, bool fallbacks_on) {
  std::string body_path = request_body_path(request_dir);
  if (auto wrote = write_body(body_path, body_json); !wrote) {
    ::unlink(body_path.c_str());
    return Unreachable{fmt::format("cannot write the request: {}", wrote.error().text)};
  }
  CurlCall call = curl_config(base_url, key, body_path, fallbacks_on);
  base::RunSpec job;
  job.spawn.argv.push_back("curl");
  job.spawn.argv.insert(job.spawn.argv.end(), call.args.begin(), call.args.end());
  job.stdin_bytes = std::move(call.config);
  job.write_stdin = true;
  // Room for the largest answer plus the status line; anything more sets out_cut.
  job.output_limit = kAnswerLimit + kStatusRoom;
  job.error_limit = kCurlErrorLimit;
  job.deadline = base::Deadline::after(kCurlHardLimit);
  auto ran = base::run(job);
  ::unlink(body_path.c_str());
  if (!ran) {
    std::string_view why = ran.error();
    constexpr std::string_view start_failure = "cannot start curl: ";
    // Only a start failure of base::run carries this prefix; any other error text is passed on as
    // it is.
    if (!why.starts_with(start_failure)) return Unreachable{std::string(why)};  // the wait failed
    why.remove_prefix(start_failure.size());
    return Unreachable{fmt::format("cannot run curl: {}. Is curl installed?", why)};
  }
  // A nonzero exit is reported with curl's own error text, else with its signal or exit status.
  if (!ran->status.success()) {
    std::string err(trim(base::to_valid_utf8(ran->err)));
    if (err.empty())
      err = ran->status.signal ? fmt::format("curl was ended by signal {}", ran->status.signal)
                               : fmt::format("curl exited with status {}", ran->status.code);
    return Unreachable{std::move(err)};
  }
  // Checked after the exit status, so a cut answer from a successful curl is refused rather than
  // parsed.
  if (ran->out_cut) return Unreachable{fmt::format("the answer is larger than {} MiB; refused", kAnswerLimit >> 20)};
  return read_curl_output(ran->out);
}

ApiOutcome call_api(const std::string& request_dir, std::string_view base_url, std::string_view key,
                    std::string_view body_json, bool fallbacks_on, const RetryPauses& pauses) {
  // With kDefaultRetryPauses there are at most four attempts: retryable outcomes sleep 2, 5, then
  // 15 s. The fourth attempt's outcome is returned whatever it is.
  for (std::size_t attempt = 0;; ++attempt) {
    ApiOutcome outcome = run_curl(request_dir, base_url, key, body_json, fallbacks_on);
    if (!worth_retrying(outcome) || attempt == pauses.size()) return outcome;
    std::this_thread::sleep_for(pauses[attempt]);
  }
}

}  // namespace qm::agent
