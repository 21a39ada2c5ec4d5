#pragma once
// The client's side of signing in, for tests that run a session loop: a device key and the
// frames it sends.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/encoding.hpp"
#include "qm-proto/pairing.hpp"

namespace qm::hub::testing {

struct ClientDevice {
  BoxKey key = generate_box_key();
  std::string id;

  // Pairs through a fresh device code of the hub; false when the hub refused.
  bool pair(Hub& hub, std::vector<std::string> scopes, std::optional<std::string> account = std::nullopt,
            int64_t now_ms = 0) {
    auto code = hub.pairing_codes().issue(PairingCodeKind::device(), std::move(scopes), now_ms);
    qm::proto::PairFields req;
    req.code = code.code;
    req.name = "my phone";
    req.public_key = base64url_encode(key.public_key());
    req.account = std::move(account);
    auto paired = hub.pair_device(req, qm::proto::Via::loopback);
    if (paired) id = paired->device;
    return paired.has_value();
  }

  // A connect frame signed over the hello's nonce.
  std::string connect_json(const Hub& hub, const std::string& nonce, std::optional<uint64_t> last_seq = std::nullopt,
                           std::optional<std::string> account = std::nullopt) const {
    std::string signature =
        base64url_encode(key.sign(qm::proto::connect_signing_text(hub.box_id(), nonce, id)->text()));
    std::string extra;
    if (last_seq) extra += fmt::format(R"(,"lastSeq":{})", *last_seq);
    if (account) extra += fmt::format(R"(,"account":"{}")", *account);
    return fmt::format(
        R"({{"type":"connect","protocol":1,"client":{{"name":"test","version":"1","kind":"web"}},"device":"{}","signature":"{}"{}}})",
        id, signature, extra);
  }
};

}  // namespace qm::hub::testing
