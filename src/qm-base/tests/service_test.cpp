/*
 * Checks Services against a Journal that records each start and stop callback as a line, so the
 * order of calls can be compared with a fixed list. Services::start runs the given services'
 * starts in list order and returns the failing one's message as its error. Explicit stop and
 * destruction run the stops of those started in reverse order, and only once.
 */
#include "qm-base/service.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qm::base;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct Journal {
  std::vector<std::string> lines;
  // Builds a Service whose start records "start <name>" and, with fails set, then returns "<name>
  // refused"; its stop records "stop <name>". Both lambdas capture this, so the Journal must
  // outlive every Service it builds.
  Service service(const std::string& name, bool fails = false) {
    return Service{name,
                   [this, name, fails]() -> Result<void> {
                     lines.push_back("start " + name);
                     if (fails) return fail(name + " refused");
                     return {};
                   },
                   [this, name] { lines.push_back("stop " + name); }};
  }
};

TEST(Services, StartInOrderAndStopInReverseOnce) {
  Journal j;
  Services services;
  ASSERT_TRUE(services.start({j.service("store"), j.service("clock"), j.service("listener")}));
  EXPECT_THAT(services.started(), ElementsAre("store", "clock", "listener"));
  services.stop();
  services.stop();  // asked twice: stopped once
  EXPECT_THAT(j.lines, ElementsAre("start store", "start clock", "start listener", "stop listener", "stop clock",
                                   "stop store"));
  EXPECT_THAT(services.started(), IsEmpty());
}

TEST(Services, AFailedStartStopsExactlyThoseStartedBeforeItInReverse) {
  Journal j;
  {
    Services services;
    // c's start is recorded before it fails, yet c is not stopped and d never starts; only b and a
    // are undone.
    auto started = services.start({j.service("a"), j.service("b"), j.service("c", true), j.service("d")});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "c refused");
    EXPECT_THAT(services.started(), IsEmpty());
  }  // nothing left for the destructor
  EXPECT_THAT(j.lines, ElementsAre("start a", "start b", "start c", "stop b", "stop a"));
}

TEST(Services, DestructionStopsWhatIsStarted) {
  Journal j;
  {
    Services services;
    ASSERT_TRUE(services.start({j.service("a")}));
    // A null stop callback is allowed, and services started by two separate calls are still
    // stopped newest first by the destructor.
    ASSERT_TRUE(services.start({j.service("b"), Service{"no stop", [] { return Result<void>(); }, nullptr}}));
  }
  EXPECT_THAT(j.lines, ElementsAre("start a", "start b", "stop b", "stop a"));
}

}  // namespace
