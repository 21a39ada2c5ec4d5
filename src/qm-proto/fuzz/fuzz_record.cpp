// libFuzzer target: the record reader (records, words, tagged unions, skipped values) on
// arbitrary bytes; whatever reads is written and must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/json.hpp"

namespace fz {
using namespace qm::proto;

enum class Kind : std::uint8_t { web, phone, cli };
inline constexpr std::string_view kKindWords[] = {"web", "phone", "cli"};
// The reader turns word i into enumerator i, so the words must follow the enumerators' order.
QM_ENUM_WORDS(Kind, kKindWords)

struct Info {
  std::string name;
  Kind kind{};
  std::optional<std::uint32_t> n;
  static constexpr auto json() {
    // name and kind are required; n may be missing, being both optional and or_default.
    return record<Info>("Info", field("name", &Info::name), field("kind", &Info::kind), field("n", &Info::n).or_default());
  }
};

struct Call {
  std::string id;
  Value args;
  std::vector<Info> infos;
  std::int64_t when = 0;
  bool flag = false;
  static constexpr auto json() {
    // Only id is required; every other field may be left out.
    return record<Call>("Call", field("id", &Call::id), field("args", &Call::args).or_default(),
                        field("infos", &Call::infos).or_default(), field("when", &Call::when).or_default(),
                        field("flag", &Call::flag).or_default());
  }
};

struct Ping {
  std::optional<std::string> id;
  // id may be missing because it is optional.
  static constexpr auto json() { return struct_variant<Ping>("Frame::Ping", field("id", &Ping::id)); }
};

struct Frame : TaggedVariant<Call, Ping, Info> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto json() { return tagged_union<Frame>("Frame", "type", "call", "ping", "info"); }
};

template <class T>
void round_trip(std::string_view text, bool bytes) {
  // Byte mode also requires valid UTF-8 in every string.
  auto r = bytes ? read_json_bytes<T>(text) : read_json<T>(text);
  if (!r) {
    if (r.error().empty()) std::abort();
    return;
  }
  std::string out = to_json(*r);
  auto again = read_json<T>(out);
  if (!again || to_json(*again) != out) std::abort();
  // The value built straight from the record must equal the one parsed from its written text.
  if (!(json_value_from_str(out).value() == to_json_value(*r))) std::abort();
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fz::round_trip<fz::Frame>(text, false);
  // Call is read as bytes, Frame and Info as text.
  fz::round_trip<fz::Call>(text, true);
  fz::round_trip<fz::Info>(text, false);
  return 0;
}
