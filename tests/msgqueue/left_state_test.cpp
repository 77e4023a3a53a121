// What a thread that ended inside the queue leaves behind, set up through
// the queue's test peer: a wake-up sent to a reader that is gone (its
// thread ended in the wait, where nothing unwinds), and claims frozen by a
// thread that ended holding the put lock, which its next holder took over.
// The queue goes on: the next Put and Close reach the readers that wait,
// and the Puts take no lock again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "msgqueue/msg_queue_stl.h"
#include "msgqueue/msg_queue_stl_test_peer.h"
#include "msgqueue/record_fifo_test_peer.h"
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

// A thread froze the claims and ended holding the put lock (a hook's
// thread in Get, terminated); its lock was taken over and is free now. The
// next Put thaws them, and the Puts after it claim without the lock.
TEST(LeftFrozenClaimsTest, NextPutThawsThem) {
  CMsgQueueStl q;
  ASSERT_EQ(q.Initialize(), 0);
  std::thread ended([&] {
    Peer::PutLock(q).Lock();
    ASSERT_TRUE(Peer::Stored(q).Freeze());
    Peer::PutLock(q).Unlock();  // what the take-over leaves
  });
  ended.join();
  ASSERT_TRUE(qo::RecordFifoTestPeer::Frozen(Peer::Stored(q)));
  CMsg msg = Inline(1);
  ASSERT_EQ(q.Put(&msg), 0);
  EXPECT_FALSE(qo::RecordFifoTestPeer::Frozen(Peer::Stored(q)));
  // A freeze of the caller's own thread stays, and one the next frozen
  // scope finds left by a thread that ended becomes that scope's.
  ASSERT_EQ(q.Clear(), 0);
  EXPECT_FALSE(qo::RecordFifoTestPeer::Frozen(Peer::Stored(q)));
  std::thread again([&] {
    Peer::PutLock(q).Lock();
    ASSERT_TRUE(Peer::Stored(q).Freeze());
    Peer::PutLock(q).Unlock();
  });
  again.join();
  ASSERT_EQ(q.Clear(), 0);
  EXPECT_FALSE(qo::RecordFifoTestPeer::Frozen(Peer::Stored(q)));
  ASSERT_EQ(q.Put(&msg), 0);
  EXPECT_EQ(q.GetCount(), 1u);
}

}  // namespace
}  // namespace qo_test
