#pragma once
// Seeing and restricting the hub's remote callers: paired devices and chat accounts.

#include <string>
#include <vector>

#include "qm-hub/core/operations.hpp"
#include "qm-hub/store/store.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

qm::proto::DeviceEntry device_entry(const StoredDevice& device);
qm::proto::ChatAccountEntry chat_account_entry(const StoredChatAccount& account);

// Every device and chat account, revoked ones included; never fails.
qm::proto::DeviceListResult op_device_list(Hub& hub);
// Takes scope words away from a device, which must then sign in again.
[[nodiscard]] OpOutcome<qm::proto::DeviceNarrowResult> op_device_narrow(Hub& hub, const Caller& caller,
                                                                        const qm::proto::DeviceNarrowArgs& args);
// Ends a device ("dev_…") or a chat account ("{channel}:{user id}") for good.
[[nodiscard]] OpOutcome<qm::proto::DeviceRevokeResult> op_device_revoke(Hub& hub, const Caller& caller,
                                                                        const std::string& id);

// The words of "read", "chat", "approve" that `allowed` holds, in that order, each once: what a
// chat account may ever be given.
std::vector<std::string> keep_listed_scopes(const std::vector<std::string>& allowed);

// device.list (read), device.narrow (checked by the handler) and device.revoke (admin).
void add_device_operations(OperationRegistry& ops);

}  // namespace qm::hub
