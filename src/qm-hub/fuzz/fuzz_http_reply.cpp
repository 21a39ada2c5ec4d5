// libFuzzer target: the client's reading of a reply head and of a chunked body on arbitrary
// bytes. A chunked body arrives in whatever pieces the network gives, so reading it in two
// pieces cut anywhere must give what reading it whole gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-base/utf8.hpp"
#include "qm-hub/net/http_client.hpp"
#include "qm-hub/net/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  qm::hub::ReplyHead head = qm::hub::parse_reply_head(bytes);
  if (head.ok) {
    if (head.headers.size() > qm::hub::kMaxHeaders) std::abort();
    for (const auto& [name, value] : head.headers) {
      if (name.empty() || !qm::base::valid_utf8(value)) std::abort();
    }
  }

  auto whole = qm::hub::decode_chunked(bytes);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  qm::hub::ChunkedReader reader;
  reader.feed(bytes.substr(0, cut));
  reader.feed(bytes.substr(cut));
  auto done = reader.finish();
  if (done.has_value() != whole.has_value()) std::abort();
  if (done ? reader.body() != *whole : done.error() != whole.error()) std::abort();
  if (whole && whole->size() > size) std::abort();
  return 0;
}
