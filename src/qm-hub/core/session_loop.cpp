#include "qm-hub/core/session_loop.hpp"

namespace qm::hub {

void run_client_session(Hub&, const OperationRegistry&, ClientTransport& transport, qm::proto::Via,
                        std::optional<std::string>) {
  transport.close("the hub cannot serve clients yet");
}

}  // namespace qm::hub
