// libFuzzer target: the settings loader's reading on arbitrary bytes (the UTF-8 check, the TOML
// parser and its depth check, the conversion, the section readers and the validation); settings
// that read are written and must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm-base/utf8.hpp"
#include "qm-config/settings_file.hpp"
#include "qm-config/settings_io.hpp"
#include "qm-config/toml_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qm::base::valid_utf8(text)) return 0;
  auto doc = qm::config::parse_toml(text);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  auto settings = qm::config::deserialize_settings(*doc);
  if (!settings) return 0;
  (void)qm::config::validate_settings(*settings);
  auto written = qm::config::serialize_settings(*settings);
  if (!written) return 0;  // a u64 above the largest TOML integer
  auto again = qm::config::parse_toml(*written);
  if (!again) std::abort();
  auto reread = qm::config::deserialize_settings(*again);
  if (!reread) std::abort();
  auto rewritten = qm::config::serialize_settings(*reread);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
