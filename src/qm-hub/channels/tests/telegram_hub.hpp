#pragma once
// A hub for the Telegram channel's tests: launches from a script, lists the panes 1 and 3, and
// has its data directory, as the daemon makes it before anything starts.

#include <memory>
#include <vector>

#include "conversation_fixture.hpp"
#include "qm-base/files.hpp"

namespace qm::hub::testing {

struct TelegramHub {
  std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
  OpsHub h{{}, [this](HubFixture& f) {
             f.desk = std::make_shared<ListingDesk>(std::vector<uint64_t>{1, 3});
             f.launcher = launcher;
             f.paths.data = f.dir / "data";
             EXPECT_TRUE(qm::base::create_dirs(f.paths.hub_data_dir(), 0700));
           }};
};

}  // namespace qm::hub::testing
