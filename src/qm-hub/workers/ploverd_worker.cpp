#include "qm-hub/workers/ploverd_worker.hpp"

#include "qm-base/expected.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {
using qm::proto::Object;
using qm::proto::Value;
}  // namespace

qm::base::Result<void> PloverdWorker::send(const std::string& text) {
  if (!started_.exchange(true)) {
    GatewayRequest start{"new", Value(Object{{"name", truncate_text(title_, kWorkOrderNameChars)},
                                             {"charter", kWorkOrderCharter}})};
    if (!queue_->push(std::move(start))) return qm::base::unexpected(std::string(kGatewayConnectionEnded));
  }
  GatewayRequest submit{"submit",
                        Value(Object{{"content", text}, {"requestId", new_id("req")}, {"whenBusy", "followUp"}})};
  if (!queue_->push(std::move(submit))) return qm::base::unexpected(std::string(kGatewayConnectionEnded));
  return {};
}

void PloverdWorker::stop() { (void)queue_->push(GatewayRequest{"pause", Value(Object{})}); }

void PloverdWorker::close() { (void)queue_->push(GatewayClose{}); }

}  // namespace qm::hub
