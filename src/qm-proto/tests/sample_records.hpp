#pragma once
// Records the JSON tests need that no component declares: a two-word enumeration (its error text
// takes the "`a` or `b`" form) and a record of narrow integer widths with an omitted-when-empty
// list. Everything else the tests read is the real wire record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qm-proto/json_engine.hpp"
#include "qm-proto/client_frames.hpp"
#include "qm-proto/json.hpp"

namespace qm::proto::sample {

enum class Pair : std::uint8_t { left, right };
inline constexpr std::string_view kPairWords[] = {"left", "right"};
QM_ENUM_WORDS(Pair, kPairWords)

// Widths and an omitted-when-empty list, as the conversation records use them.
struct Widths {
  std::uint8_t tier = 0;
  std::uint16_t port = 0;
  std::int64_t when = 0;
  std::vector<ClientInfo> items;
  std::optional<std::string> note;
  static constexpr auto json() {
    return record<Widths>("Widths", field("tier", &Widths::tier), field("port", &Widths::port), field("when", &Widths::when),
                          field("items", &Widths::items).or_default().omit_if_absent(),
                          field("note", &Widths::note).omit_if_absent());
  }
};

}  // namespace qm::proto::sample
