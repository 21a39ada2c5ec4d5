#include "qm-proto/stored_grant.hpp"

#include "qm-proto/json_engine.hpp"

namespace qm::proto {

[[nodiscard]] qm::base::Result<StoredGrant> stored_grant_from_slice(std::string_view bytes) {
  return read_json_bytes<StoredGrant>(bytes);
}

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_ENTRY_POINTS(qm::proto::StoredGrant)
