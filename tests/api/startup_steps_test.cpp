// Start-up runs its steps in order and shutdown runs them backwards, to the end whatever fails.
#include "api/startup_steps.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::api {
namespace {

// Checks StartupSteps through a log: Rig hands it steps whose callbacks append "start x" or "stop
// x" before they may throw, so even a failing callback leaves its line. The tests add their steps
// first, then start and stop them, and compare the whole log, which pins down the order and also
// rules out extra calls. The callbacks hold a pointer to the Rig, so it must stay where it was
// built.
struct Rig {
  std::vector<std::string> log;
  // Declared after log so that it is destroyed first: its destructor may still run stop callbacks,
  // and those append to log.
  StartupSteps steps;

  // A step that records its start and stop; `fail` names what throws ("start" or "stop").
  void add(const std::string& name, const std::string& fail = "", bool with_stop = true) {
    auto start = [this, name, fail] {
      log.push_back("start " + name);
      if (fail == "start") throw std::runtime_error(name + " failed");
    };
    // Stays empty without with_stop, and shutdown has to skip it: the first test expects no "stop
    // b".
    std::function<void()> stop;
    if (with_stop) {
      stop = [this, name, fail] {
        log.push_back("stop " + name);
        if (fail == "stop") throw std::runtime_error(name + " failed");
      };
    }
    steps.add(name, start, stop);
  }
};

using Log = std::vector<std::string>;

TEST(StartupSteps, StartInOrderAndStopBackwardsOnce) {
  Rig rig;
  rig.add("a");
  rig.add("b", "", false);
  rig.add("c");
  rig.steps.start();
  EXPECT_TRUE(rig.steps.stop());
  EXPECT_TRUE(rig.steps.stop());
  EXPECT_EQ(rig.log, (Log{"start a", "start b", "start c", "stop c", "stop a"}));
}

TEST(StartupSteps, AFailedStartStopsWhatStartedBeforeIt) {
  Rig rig;
  rig.add("a");
  rig.add("b");
  rig.add("c", "start");
  rig.add("d");
  EXPECT_THROW(
      {
        try {
          rig.steps.start();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "c failed");  // rethrown as it was
          throw;
        }
      },
      std::runtime_error);
  // The step that threw is not stopped itself, and d was never reached.
  EXPECT_EQ(rig.log, (Log{"start a", "start b", "start c", "stop b", "stop a"}));
  rig.log.clear();
  EXPECT_TRUE(rig.steps.stop());
  EXPECT_TRUE(rig.log.empty());
}

TEST(StartupSteps, AFailedStopDoesNotEndShutdown) {
  Rig rig;
  rig.add("a", "stop");
  rig.add("b");
  rig.add("c", "stop");
  rig.steps.start();
  EXPECT_FALSE(rig.steps.stop());
  EXPECT_EQ(rig.log, (Log{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
}

TEST(StartupSteps, DestructionStopsWhatIsStillStarted) {
  Log log;
  {
    StartupSteps steps;
    steps.add("a", [] {}, [&] { log.push_back("stop a"); });
    steps.start();
  }
  EXPECT_EQ(log, (Log{"stop a"}));
}

}  // namespace
}  // namespace pelorin::api
