#include "qm-hub/ops/ops_modes.hpp"

namespace qm::hub {

void add_mode_operations(OperationRegistry& ops, std::shared_ptr<Conversations> conversations) {
  using qm::proto::ModeSetArgs;
  ops.add<ModeSetArgs, qm::proto::ModeSetResult>(
      "mode.set", "chat", [conversations](Hub&, const Caller& caller, const ModeSetArgs& args) {
        return conversations->set_mode(caller, args.conversation, args.mode,
                                       static_cast<uint32_t>(args.minutes.value));
      });
}

}  // namespace qm::hub
