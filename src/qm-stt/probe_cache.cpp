#include "qm-stt/probe_cache.hpp"
#include "qm-proto/json_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "qm-base/files.hpp"
#include "qm-base/lock_order.hpp"
#include "qm-stt/log.hpp"

namespace qm::stt {

using base::fail;

namespace {

constexpr std::size_t kCacheLimit = 4 << 20;  // a few models' verdicts take a few kB

// A refused data directory is told once per directory and process, not at every probe.
void warn_once(const std::string& data_dir, const std::string& why) {
  static base::OrderedMutex mu{base::LockRank::stt_cache_warnings, "cache warnings"};
  static std::set<std::string> told;
  {
    base::OrderedLock lock(mu);
    if (told.size() >= 64 || !told.insert(data_dir).second) return;
  }
  log_record("qm_stt::cache", "qm_stt::cache", LogLevel::warn,
             fmt::format("not using the probe cache: {}; running without it", why));
}

// The data directory, created when missing, checked on the descriptor that is then used: a
// real directory of this user, made private when another program left it open to others.
[[nodiscard]] qm::base::Result<base::UniqueFd> open_data_dir(const std::string& data_dir) {
  auto dir = base::private_dir(data_dir, data_dir);
  if (!dir) return fail(fmt::format("cannot use directory {}: {}", data_dir, dir.error().text));
  return std::move(*dir);
}

}  // namespace

std::string encode_probe_cache(const Cache& cache) {
  Cache written = cache;
  written.version = 1;
  return pretty(written);
}

CacheLoad load_probe_cache(const std::string& data_dir, std::string_view fingerprint) {
  auto dir = open_data_dir(data_dir);
  if (!dir) {
    warn_once(data_dir, dir.error());
    return cache_load::Missing{};
  }
  auto content = base::read_regular_file_at(dir->get(), std::string(kProbeCacheFile), kCacheLimit);
  if (!content) return cache_load::Missing{};
  auto cache = proto::read_json_bytes<Cache>(content->bytes);
  if (!cache || cache->version != 1) return cache_load::Missing{};
  if (cache->fingerprint != fingerprint) return cache_load::Stale{std::move(cache->parts)};
  return cache_load::Loaded{std::move(*cache)};
}

qm::base::Result<void> save_probe_cache(const std::string& data_dir, const Cache& cache) {
  auto dir = open_data_dir(data_dir);
  if (!dir) return fail(dir.error());
  // A temporary sibling with an unpredictable name, created exclusively, then renamed over.
  if (auto saved = base::replace_file_at(dir->get(), kProbeCacheFile, encode_probe_cache(cache), 0600); !saved)
    return fail(saved.error().text);
  return {};
}

Cache new_cache(std::string fingerprint, std::vector<std::string> parts) {
  Cache cache;
  cache.fingerprint = std::move(fingerprint);
  cache.parts = std::move(parts);
  return cache;
}

void mark_bad(Cache& cache, std::string_view id, std::string_view name, std::string_view reason) {
  bool known = std::any_of(cache.bad.begin(), cache.bad.end(), [&](const BadDevice& b) { return b.device == id; });
  if (!known) cache.bad.push_back({std::string(id), std::string(name), std::string(reason)});
  std::erase_if(cache.verdicts, [&](const ModelVerdict& v) { return v.verdict.device == id; });
}

}  // namespace qm::stt

QM_JSON_ENTRY_POINTS(qm::stt::Cache)
