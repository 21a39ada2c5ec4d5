#pragma once
// The probe cache file gpu-probe.json in the data directory: per model the timings and the
// verdict that followed, the devices that failed, and the device list of the last probe. It is
// valid only for the fingerprint it carries. Because it decides which device runs and which is
// distrusted, it is used only in a data directory that is ours and closed to others.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-proto/json_record.hpp"
#include "qm-stt/protocol.hpp"

namespace qm::stt {

inline constexpr std::string_view kProbeCacheFile = "gpu-probe.json";

struct ModelVerdict {
  std::string model_id;
  std::vector<Calibration> calibration;
  Verdict verdict;
  std::uint64_t at = 0;  // seconds since the Unix epoch
  static constexpr auto json() {
    return proto::record<ModelVerdict>("ModelVerdict", proto::field("model_id", &ModelVerdict::model_id),
                                       proto::field("calibration", &ModelVerdict::calibration),
                                       proto::field("verdict", &ModelVerdict::verdict),
                                       proto::field("at", &ModelVerdict::at));
  }
  friend bool operator==(const ModelVerdict&, const ModelVerdict&) = default;
};

struct Cache {
  std::uint32_t version = 1;
  std::string fingerprint;
  std::vector<std::string> parts;
  std::string app{kVersion};
  std::vector<DeviceInfo> devices;   // may be absent in the file
  std::vector<std::string> ignored;  // may be absent in the file
  std::vector<ModelVerdict> verdicts;
  std::vector<BadDevice> bad;
  static constexpr auto json() {
    return proto::record<Cache>(
        "Cache", proto::field("version", &Cache::version), proto::field("fingerprint", &Cache::fingerprint),
        proto::field("parts", &Cache::parts), proto::field("app", &Cache::app),
        proto::field("devices", &Cache::devices).or_default(), proto::field("ignored", &Cache::ignored).or_default(),
        proto::field("verdicts", &Cache::verdicts), proto::field("bad", &Cache::bad));
  }
  friend bool operator==(const Cache&, const Cache&) = default;
};

namespace cache_load {
struct Missing {};  // no usable file
struct Stale {      // valid, but made for another fingerprint
  std::vector<std::string> parts;
};
struct Loaded {
  Cache cache;
};
}  // namespace cache_load
using CacheLoad = std::variant<cache_load::Missing, cache_load::Stale, cache_load::Loaded>;

// Never fails: a file that is absent, unreadable, no valid cache, of another version, or in a
// directory that is not ours counts as Missing (the last said once at warn level).
CacheLoad load_probe_cache(const std::string& data_dir, std::string_view fingerprint);

// Writes the whole file in one step; the data directory is created (0700) when missing and must
// be ours. The error text on failure; the old file then stays as it was.
[[nodiscard]] qm::base::Result<void> save_probe_cache(const std::string& data_dir, const Cache& cache);

// The file's bytes: two-space indentation, no final line feed.
std::string encode_probe_cache(const Cache& cache);

Cache new_cache(std::string fingerprint, std::vector<std::string> parts);

// Records a failed device (the first failure's reason stays) and drops every saved verdict that
// chose it.
void mark_bad(Cache& cache, std::string_view id, std::string_view name, std::string_view reason);

}  // namespace qm::stt
