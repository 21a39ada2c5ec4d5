// libFuzzer target: the listener's request-head reader on arbitrary bytes, as they are peeked off
// a connection. The listener re-reads the head each time more bytes arrive, so a complete head
// must read the same from any longer input and must not be refused while it is still arriving.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "qm-base/utf8.hpp"
#include "qm-hub/net/http_server.hpp"

namespace {

using qm::hub::HeadParse;

bool same_head(const qm::hub::RequestHead& a, const qm::hub::RequestHead& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body_length == b.body_length;
}

// Decimal with one optional "+"; out of range or anything else is 0.
std::uint64_t expected_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+' || value.front() == '-') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (qm::hub::read_content_length(bytes) != expected_length(bytes)) std::abort();

  HeadParse parsed = qm::hub::parse_request_head(bytes);
  if (parsed.status != HeadParse::Status::complete) return 0;

  const auto& head = parsed.head;
  if (parsed.head_length == 0 || parsed.head_length > bytes.size()) std::abort();
  if (bytes[parsed.head_length - 1] != '\n') std::abort();
  if (head.method.empty() || head.path.find('?') != std::string::npos) std::abort();
  if (head.headers.size() > qm::hub::kMaxHeaders) std::abort();
  for (const auto& [name, value] : head.headers) {
    if (name.empty() || !qm::base::valid_utf8(value)) std::abort();
  }
  auto length = qm::hub::find_header(head.headers, "Content-Length");
  if (head.body_length != (length ? qm::hub::read_content_length(*length) : 0)) std::abort();

  // The head alone, without what follows it, reads the same.
  HeadParse alone = qm::hub::parse_request_head(bytes.substr(0, parsed.head_length));
  if (alone.status != HeadParse::Status::complete || alone.head_length != parsed.head_length ||
      !same_head(alone.head, head)) {
    std::abort();
  }
  // Cut short anywhere, it is still arriving, not wrong.
  for (std::size_t cut : {parsed.head_length - 1, parsed.head_length / 2, std::size_t{1}}) {
    if (cut == 0 || cut >= parsed.head_length) continue;
    if (qm::hub::parse_request_head(bytes.substr(0, cut)).status != HeadParse::Status::partial) std::abort();
  }
  return 0;
}
