// The service handler without the service control manager: the requests are
// queued by the test, the status reports recorded, and the listener and the
// teardown replaced by recorders.
#include "service.hpp"

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace {

using tarnik::win::ControlQueue;
using tarnik::win::execute;
using tarnik::win::ServiceStatus;
using tarnik::win::StopSignal;

// What execute did, in order: "report S/A" for each status report, "listen"
// when it started the listener, "teardown (stop fired)" or "teardown (stop
// not fired)".
std::vector<std::string> run(const std::vector<DWORD>& requests) {
  ControlQueue queue;
  for (DWORD r : requests) queue.push(r);
  std::vector<std::string> events;
  std::shared_ptr<StopSignal> listenerStop;
  tarnik::win::ServiceWork work{[&](std::shared_ptr<StopSignal> stop) {
                                  events.push_back("listen");
                                  listenerStop = std::move(stop);
                                },
                                [&] {
                                  events.push_back(listenerStop && listenerStop->fired()
                                                       ? "teardown (stop fired)"
                                                       : "teardown (stop not fired)");
                                }};
  auto result = execute(
      queue,
      [&](const ServiceStatus& s) {
        events.push_back("report " + std::to_string(s.state) + "/" + std::to_string(s.accepted));
      },
      work);
  EXPECT_FALSE(result.serviceSpecific);
  EXPECT_EQ(result.exitCode, 0u);
  return events;
}

TEST(ServiceExecute, StatusSequence) {
  // start pending (2), running (4) accepting stop and shutdown (1 | 4), stop
  // pending (3), stopped (1); check point and wait hint are always 0.
  const std::vector<std::string> expected = {
      "report 2/0", "listen", "report 4/5", "report 3/0", "teardown (stop fired)", "report 1/0",
  };
  struct Case {
    const char* what;
    std::vector<DWORD> requests;
  };
  const Case cases[] = {
      {"stop", {SERVICE_CONTROL_STOP}},
      {"shutdown", {SERVICE_CONTROL_SHUTDOWN}},
      {"interrogate and the rest change nothing and report nothing",
       {SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
        SERVICE_CONTROL_PARAMCHANGE, 0x80, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}},
      {"requests after the stop are not read",
       {SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_SHUTDOWN}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.requests), expected) << c.what;
}

TEST(ServiceMode, AProgramStartedByATestIsNotAService) {
  std::string error;
  auto answer = tarnik::win::runsAsService(error);
  ASSERT_TRUE(answer.has_value()) << error;
  EXPECT_FALSE(*answer);
}

}  // namespace
