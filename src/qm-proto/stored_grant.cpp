#include "qm-proto/stored_grant.hpp"

namespace qm::proto {

Result<StoredGrant> stored_grant_from_slice(std::string_view bytes) { return read_json_bytes<StoredGrant>(bytes); }

}  // namespace qm::proto
