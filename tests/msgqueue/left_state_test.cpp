// What a thread that ended inside the queue leaves behind, set up through
// the queue's test peer: a wake-up sent to a reader that is gone (its
// thread ended in the wait, where nothing unwinds). The queue goes on: the
// next Put and Close reach the readers that wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "qo/msg_queue.h"
#include "qo/status.h"
#include "support/messages.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::CMsgQueueStl;
using Peer = qo::CMsgQueueStlTestPeer;
using std::chrono::seconds;

void SetTimeout(CMsgQueueStl& q, std::uint32_t ms) {
  ASSERT_EQ(q.SetOptions(qo::OPT_MSGQUEUE_TIMEOUT, &ms, 4), 0);
}

enum class Then { kPut, kClose };

class LostWakeUpTest : public testing::TestWithParam<Then> {};

// A reader counted among the waiting ones took the event's wake-up and
// ended before it could take the lock: the queue still believes that
// wake-up on its way. A reader that waits without limit is reached all the
// same.
TEST_P(LostWakeUpTest, NextPutOrCloseReachesTheWaitingReader) {
  CMsgQueueStl q;
  ASSERT_EQ(q.Initialize(), 0);
  SetTimeout(q, 0xFFFFFFFFu);
  {
    qo::LockScope scope(Peer::Lock(q));
    Peer::Waiters(q) = 1;  // the reader that is gone
    Peer::Waking(q) = true;
  }
  auto reader = std::async(std::launch::async, [&] {
    CMsg out{};
    const int code = q.Get(&out);
    return std::make_pair(code, code == 0 ? TagOf(out) : 0u);
  });
  while (Peer::Waiters(q).load() != 2) std::this_thread::yield();
  if (GetParam() == Then::kPut) {
    CMsg msg = Inline(7);
    ASSERT_EQ(q.Put(&msg), 0);
  } else {
    ASSERT_EQ(q.Close(), 0);
  }
  const bool reached =
      reader.wait_for(seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(reached) << "the waiting reader was never woken";
  if (!reached) {
    {
      qo::LockScope scope(Peer::Lock(q));
      Peer::Waking(q) = false;
    }
    CMsg msg = Inline(8);
    q.Put(&msg);
  }
  const auto got = reader.get();
  if (GetParam() == Then::kPut) {
    EXPECT_EQ(got, std::make_pair(0, 7u));
  } else {
    EXPECT_EQ(got.first, qo::kNoMessage);
  }
  Peer::Waiters(q) = 0;
}

INSTANTIATE_TEST_SUITE_P(Then, LostWakeUpTest,
                         testing::Values(Then::kPut, Then::kClose),
                         [](const testing::TestParamInfo<Then>& info) {
                           return std::string(info.param == Then::kPut
                                                  ? "Put"
                                                  : "Close");
                         });

}  // namespace
}  // namespace qo_test
