/*
 * Serves the hub's own routes: /v1/info reports the hub's identity and account mode, /v1/pair
 * reads a bounded body and turns each pairing error into its HTTP status, and both /v1/files/
 * routes go to handle_files. hub_routes builds the table once per listener. Every handler holds
 * the same hub pointer, and the two files routes share one TransferSlots, so downloads and uploads
 * count against the same limits.
 */
#include "qm-hub/routes/hub_routes.hpp"

#include <chrono>
#include <string>

#include "qm-base/fd.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// The whole body, however it trickles in.
constexpr auto kBodyTimeout = std::chrono::seconds(10);

Value error_body(std::string text) { return Value(Object{{"error", std::move(text)}}); }

}  // namespace

qm::proto::InfoResult info_result(const Hub& hub) {
  const auto& settings = hub.settings();
  qm::proto::InfoResult r;
  r.version = hub.version();
  r.box = hub.box_id();
  r.box_key = base64url_encode(hub.box_public_key());
  // Any account mode other than required is reported as "off".
  r.account = {settings.account_mode == qm::config::AccountMode::required ? "required" : "off", settings.issuer,
               "quellmark"};
  // Without an enabled relay the field stays unset rather than carrying a stale URL.
  if (settings.relay.enabled) r.relay = settings.relay.url;
  return r;
}

void serve_info(Hub& hub, int fd, const RequestHead&) {
  write_json_response(fd, 200, qm::proto::to_json_value(info_result(hub)));
}

void serve_pair(Hub& hub, int fd, const RequestHead& head) {
  // Checked from the head alone, so an oversize request is refused before any of its body is read.
  if (head.body_length > kMaxPairBody) return write_text_response(fd, 413, "too large");
  auto body = qm::base::read_exact(fd, static_cast<std::size_t>(head.body_length),
                                   qm::base::Deadline::after(kBodyTimeout));
  if (!body) return;  // the peer went away or stalled: nobody to answer

  auto request = qm::proto::pair_request_from_str(*body);
  if (!request) return write_json_response(fd, 400, error_body("bad request"));

  auto paired = hub.pair_device(*request, head.via);
  if (paired) return write_json_response(fd, 200, qm::proto::write_pair_result(*paired));

  const PairError& e = paired.error();
  switch (e.kind) {
    case PairError::Kind::refused:
      return write_json_response(fd, 403, error_body("refused"));
    case PairError::Kind::locked: {
      // Retry-After and the body's retrySecs carry the same number: a retry_secs of 30 gives
      // "Retry-After: 30" and "retrySecs":30.
      const std::string secs = std::to_string(e.retry_secs);
      Value locked(Object{{"error", "locked"}, {"retrySecs", e.retry_secs}});
      return write_http_response(fd, 429, "application/json", {{"Retry-After", secs}}, qm::proto::to_json(locked));
    }
    case PairError::Kind::bad:
      return write_json_response(fd, 400, error_body(e.message));
    case PairError::Kind::internal:
      // The message goes only to the log; the client sees just "internal", unlike the bad case,
      // whose message is returned.
      hub.log(LogLevel::error, "qm_hub::server", "pairing: " + e.message);
      return write_json_response(fd, 500, error_body("internal"));
  }
}

RouteTable hub_routes(std::shared_ptr<Hub> hub, UploadTimes upload_times, TransferLimits transfer_limits) {
  // One count of running transfers per listener, as the slots they hold are the listener's.
  auto slots = std::make_shared<TransferSlots>(transfer_limits.at_once, transfer_limits.per_caller);
  // Captures the shared slots by pointer, so every request on either files route draws on the one
  // count.
  auto files = [hub, upload_times, transfer_limits, slots](int fd, const RequestHead& head, std::string_view ticket) {
    handle_files(*hub, fd, head, ticket, *slots, transfer_limits, upload_times);
  };
  return {{"GET", "/v1/info", false, [hub](int fd, const RequestHead& head, std::string_view) { serve_info(*hub, fd, head); }},
          {"POST", "/v1/pair", false, [hub](int fd, const RequestHead& head, std::string_view) { serve_pair(*hub, fd, head); }},
          {"GET", "/v1/files/", true, files},
          {"POST", "/v1/files/", true, files}};
}

}  // namespace qm::hub
