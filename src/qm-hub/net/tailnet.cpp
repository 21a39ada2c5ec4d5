/*
 * Drives Tailscale's command-line program. run_tailscale makes one bounded run through
 * run_outside, taking the program from QM_TAILSCALE_BIN or the bare name "tailscale".
 * tailnet_status asks for "status --json", and parse_tailscale_status picks the backend state, the
 * tailnet name and the signed-in login out of that JSON. tailnet_publish and tailnet_unpublish
 * switch HTTPS serving on port 443 on and off. A run that cannot start or times out is an error; a
 * run that exits unsuccessfully comes back as output with succeeded false, for the caller to word.
 */
#include "qm-hub/net/tailnet.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/net/outside_program.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {

namespace {

constexpr std::size_t kStdoutLimit = 1u << 20;
constexpr std::size_t kStderrLimit = 65536;
constexpr auto kTailscaleLimit = std::chrono::seconds(20);

// A stream that is not valid UTF-8 counts as empty.
std::string text_or_empty(std::string bytes) { return base::valid_utf8(bytes) ? std::move(bytes) : std::string(); }

// What tailscale said, for a status line: its closing line break dropped, cut at `n`.
std::string said(std::string_view text, std::size_t n) { return base::truncate_text(base::trim_white_space_end(text), n); }

}  // namespace

qm::base::Result<TailscaleOutput> run_tailscale(const std::vector<std::string>& args) {
  OutsideRun job;
  job.argv.push_back(program_from_env(kTailscaleBinEnv, "tailscale"));
  job.argv.insert(job.argv.end(), args.begin(), args.end());
  job.output_limit = kStdoutLimit;
  job.error_limit = kStderrLimit;
  job.limit = kTailscaleLimit;
  auto ran = run_outside(job);
  // run_outside gives only the system's text for a failed start, so the program is named here.
  if (!ran) return base::fail(fmt::format("tailscale: {}", ran.error()));
  // A run cut off at the time limit is an error whatever it printed before.
  if (ran->timed_out) return base::fail("tailscale did not answer");
  TailscaleOutput output;
  output.succeeded = ran->status.success();
  output.text = text_or_empty(std::move(ran->out));
  // After a failure, standard error is appended directly after standard output with nothing
  // between them. A stream that is not UTF-8 adds nothing.
  if (!output.succeeded) output.text += text_or_empty(std::move(ran->err));
  return output;
}

qm::base::Result<TailnetStatus> parse_tailscale_status(std::string_view bytes) {
  auto json = proto::json_value_from_bytes(bytes);
  if (!json) return base::fail(fmt::format("tailscale's status is not JSON: {}", json.error()));
  TailnetStatus status;
  // A missing or non-string BackendState leaves the default "Unknown".
  if (const auto* state = json->find("BackendState"); state && state->is_string()) status.backend_state = state->as_string();
  const proto::Value* self = json->find("Self");
  // Trailing dots are stripped: "host.example." becomes "host.example". A name made only of dots
  // leaves dns_name unset.
  if (const auto* dns = self ? self->find("DNSName") : nullptr; dns && dns->is_string()) {
    std::string name = dns->as_string();
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) status.dns_name = std::move(name);
  }
  const proto::Value* user_id = self ? self->find("UserID") : nullptr;
  // The login is taken only when UserID is an unsigned number. It is then looked up in the "User"
  // object under its decimal text: UserID 42 reads User["42"].LoginName.
  if (user_id && user_id->kind() == proto::Value::Kind::u64) {
    const proto::Value* users = json->find("User");
    const proto::Value* user = users ? users->find(std::to_string(user_id->as_u64())) : nullptr;
    if (const auto* login = user ? user->find("LoginName") : nullptr; login && login->is_string())
      status.login_name = login->as_string();
  }
  return status;
}

qm::base::Result<TailnetStatus> tailnet_status() {
  auto ran = run_tailscale({"status", "--json"});
  if (!ran) return base::fail(ran.error());
  // Only the first 200 characters of what tailscale said go into the error.
  if (!ran->succeeded) return base::fail(fmt::format("tailscale status failed: {}", said(ran->text, 200)));
  return parse_tailscale_status(ran->text);
}

qm::base::Result<std::string> tailnet_publish(std::uint16_t port, const TailnetStatus& status) {
  if (!status.dns_name) return base::fail("this machine has no tailnet name");
  // The name is checked first, so a machine without one runs nothing. serve runs in the background
  // and forwards HTTPS on 443 to the plain listener on loopback.
  auto ran = run_tailscale({"serve", "--bg", "--https=443", fmt::format("http://127.0.0.1:{}", port)});
  if (!ran) return base::fail(ran.error());
  if (!ran->succeeded) return base::fail(fmt::format("tailscale serve failed: {}", said(ran->text, 300)));
  // The address is built from the status passed in, not from anything serve printed.
  return "https://" + *status.dns_name;
}

// Any failure, including a failed start, is dropped.
void tailnet_unpublish() { (void)run_tailscale({"serve", "--https=443", "off"}); }

}  // namespace qm::hub
