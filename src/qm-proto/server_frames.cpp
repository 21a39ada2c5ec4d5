#include "qm-proto/server_frames.hpp"

namespace qm::proto {

void write_server_frame(const ServerFrame& frame, std::string& out) { append_json(out, frame); }
void write_hub_info(const HubInfo& info, std::string& out) { append_json(out, info); }
void write_account_info(const AccountInfo& info, std::string& out) { append_json(out, info); }

}  // namespace qm::proto
