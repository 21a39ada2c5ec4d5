/*
 * Fills one registry with every built-in operation group. The groups that act on conversations
 * share the same Conversations pointer, and listing, read, device and file operations take none.
 */
#include "qm-hub/ops/builtin_operations.hpp"

#include "qm-hub/ops/approval_answers.hpp"
#include "qm-hub/ops/ops_conversations.hpp"
#include "qm-hub/ops/ops_devices.hpp"
#include "qm-hub/ops/ops_files.hpp"
#include "qm-hub/ops/ops_listing.hpp"
#include "qm-hub/ops/ops_messages.hpp"
#include "qm-hub/ops/ops_modes.hpp"
#include "qm-hub/ops/ops_reads.hpp"
#include "qm-hub/ops/ops_status.hpp"

namespace qm::hub {

void add_builtin_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  add_listing_operations(ops);
  add_status_operations(ops, conversations);
  add_read_operations(ops);
  add_device_operations(ops);
  add_conversation_operations(ops, conversations);
  add_mode_operations(ops, conversations);
  add_message_operations(ops, conversations);
  add_approval_operations(ops, conversations);
  add_file_operations(ops);
}

}  // namespace qm::hub
