/*
 * Implements the writers declared in server_frames.hpp. Each one appends a record's compact JSON
 * through the record engine, and the engine's entry points for the frame records are instantiated
 * below.
 */
#include "qm-proto/server_frames.hpp"

#include "qm-proto/json_engine.hpp"

namespace qm::proto {

// Appends to out without clearing it, so the caller decides whether out starts empty.
void write_server_frame(const ServerFrame& frame, std::string& out) { append_json(out, frame); }
void write_hub_info(const HubInfo& info, std::string& out) { append_json(out, info); }
void write_account_info(const AccountInfo& info, std::string& out) { append_json(out, info); }

}  // namespace qm::proto

// The record engine's entry points for the records defined here.
QM_JSON_UNION_ENTRY_POINTS(qm::proto::ServerFrame)
QM_JSON_ENTRY_POINTS(qm::proto::HubInfo)
QM_JSON_ENTRY_POINTS(qm::proto::AccountInfo)
QM_JSON_ENTRY_POINTS(qm::proto::HelloFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ConnectedFrame)
QM_JSON_ENTRY_POINTS(qm::proto::EventFrame)
QM_JSON_ENTRY_POINTS(qm::proto::GapFrame)
QM_JSON_ENTRY_POINTS(qm::proto::PongFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ErrorFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ByeFrame)
QM_JSON_ENTRY_POINTS(qm::proto::ResumeMode)
QM_JSON_ENTRY_POINTS(qm::proto::GapReason)
