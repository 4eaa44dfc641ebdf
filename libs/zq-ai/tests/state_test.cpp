// Cancel flags by request id and the activity counters.
#include "zq/ai/state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace zq::ai {
namespace {

TEST(AiState, ASecondRequestUnderOneIdStaysCancellableAfterTheFirstEnds) {
  AiState s;
  auto first = s.register_request(7);
  // The later registration takes over the id, so the cancel below reaches the second flag and
  // leaves the first as it was.
  auto second = s.register_request(7);
  s.cancel(7);
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());

  auto third = s.register_request(8);
  auto fourth = s.register_request(8);
  // The flag is passed along with the id to tell whose entry it is: id 8 now stands for the fourth
  // flag, so forgetting the third removes nothing.
  s.forget_request(8, third);  // the first of the two ends
  s.cancel(8);
  EXPECT_TRUE(fourth->load()) << "the first's forgetting must not remove the later request's flag";
  s.forget_request(8, fourth);
  EXPECT_TRUE(s.requests.find(8) == s.requests.end());
  s.cancel(8);    // ended: no effect, no failure
  s.cancel(999);  // unknown
}

TEST(AiState, RequestScopeForgetsItsFlagWhenTheWorkThrows) {
  AiState s;
  try {
    // Leaving the block by the exception runs the scope's destructor before the handler is
    // entered, so the entry is already gone at the check below.
    RequestScope scope(s, 3);
    EXPECT_EQ(s.requests.size(), 1u);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s.requests.empty());
}

TEST(AiState, ATaskThreadThatCannotStartForgetsItsFlagAndAnswersAnError) {
  AiState s;
  auto flag = s.register_request(5);
  // The last argument stands in for the starting of the thread and throws what std::thread throws
  // when the system has none to give. The work never runs, so it cannot forget the flag;
  // start_request_thread has to do so before it answers the error.
  auto failed = start_request_thread(s, 5, flag, [] {}, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "err.ai.network");
  EXPECT_TRUE(s.requests.empty());

  auto second = s.register_request(6);
  std::promise<void> ran;
  ASSERT_TRUE(start_request_thread(s, 6, second, [&] { ran.set_value(); }));
  // Waits until the work has run, so that the count below is taken after it. This work does not
  // call forget_request, hence the entry for 6 is still there.
  ran.get_future().wait();
  EXPECT_EQ(s.requests.size(), 1u) << "a started task forgets its flag itself when it ends";
}

TEST(ActivityGuard, CountersReturnToZeroOnEveryPathAndEachChangeIsSent) {
  AiState s;
  std::mutex lock;
  std::vector<std::string> events;
  // Both threads below report through this one function, so the list is filled under a mutex.
  s.emit = [&](std::string_view name, const std::string& payload) {
    std::lock_guard l(lock);
    events.push_back(std::string(name) + payload);
  };
  std::thread ok([&] {
    ActivityGuard g(s, ActivityKind::Local);
    // Three endings meet here, two calls and the destructor, but just the first may lower the
    // counter and send an event.
    g.end();
    g.end();  // a second end does nothing
  });
  std::thread failing([&] {
    try {
      ActivityGuard g = ActivityGuard::sent(s);
      throw std::runtime_error("network down");
    } catch (const std::runtime_error&) {
    }
  });
  // Both threads must be done before the counters and the list are read, as the checks below take
  // no lock.
  ok.join();
  failing.join();
  {
    ActivityGuard moved_from(s, ActivityKind::Sent);
    ActivityGuard taken(std::move(moved_from));
    // The moved-from guard must no longer count: both objects are destroyed at the brace, and two
    // endings would lower the counter twice for one beginning.
    EXPECT_FALSE(moved_from.live());
    EXPECT_EQ(s.sent.load(), 1u);
  }
  EXPECT_EQ(s.sent.load(), 0u);
  EXPECT_EQ(s.local.load(), 0u);
  EXPECT_EQ(activity_payload(s), "{\"sent\":0,\"local\":0}");
  // Three activities, one local and two sent, make 3 x 2 = 6; the move and the second end add
  // none.
  ASSERT_EQ(events.size(), 6u);  // one per begin and one per end
  // Only the start of each event is compared, because the numbers in it depend on how the two
  // threads interleave.
  for (const auto& e : events) EXPECT_TRUE(e.starts_with("ai-activity{\"sent\":")) << e;
}

TEST(ActivityGuard, AFailingEmitterIsIgnored) {
  AiState s;
  // The emitter throws at the guard's end as well, which here happens in its destructor: an
  // exception let out there would end the program. The counter must still come back to zero.
  s.emit = [](std::string_view, const std::string&) { throw std::runtime_error("window gone"); };
  { ActivityGuard g(s, ActivityKind::Sent); }
  EXPECT_EQ(s.sent.load(), 0u);
}

}  // namespace
}  // namespace zq::ai
