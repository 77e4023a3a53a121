// The queue's record storage across its block boundaries: order, putting a
// record back in front, and draining and refilling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "msgqueue/record_fifo.h"
#include "msgqueue/record_fifo_test_peer.h"

namespace qo_test {
namespace {

using qo::CMsg;
using qo::RecordFifo;

CMsg Numbered(std::uint32_t n) {
  CMsg msg{};
  std::memcpy(msg.data, &n, sizeof n);
  msg.data[200] = static_cast<std::uint8_t>(n);
  return msg;
}

std::uint32_t NumberOf(const CMsg& msg) {
  std::uint32_t n;
  std::memcpy(&n, msg.data, sizeof n);
  EXPECT_EQ(msg.data[200], static_cast<std::uint8_t>(n)) << "record torn";
  return n;
}

// Compares the storage with a model: its count, every stored record in
// order (read through the chain), the oldest and the newest.
void ExpectSame(const RecordFifo& fifo, const std::deque<std::uint32_t>& model) {
  ASSERT_EQ(fifo.Size(), model.size());
  ASSERT_EQ(fifo.Empty(), model.empty());
  const std::vector<CMsg> records = qo::RecordFifoTestPeer::Records(fifo);
  for (std::size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(NumberOf(records[i]), model[i]) << "place " << i;
  }
  if (!model.empty()) {
    EXPECT_EQ(NumberOf(qo::RecordFifoTestPeer::Oldest(fifo)), model.front());
    EXPECT_EQ(NumberOf(qo::RecordFifoTestPeer::Newest(fifo)), model.back());
  }
}

// A run: push `fill`, pop `take`, put `back` records in front, push `more`,
// then drain; every step checked against a model.
struct Steps {
  std::uint32_t fill, take, back, more;
};

class RecordFifoTest : public ::testing::TestWithParam<Steps> {};

TEST_P(RecordFifoTest, KeepsOrderAcrossBlocks) {
  const Steps run = GetParam();
  RecordFifo fifo;
  std::deque<std::uint32_t> model;
  std::uint32_t next = 1;
  for (std::uint32_t i = 0; i < run.fill; ++i, ++next) {
    fifo.PushBack(Numbered(next));
    model.push_back(next);
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.take && !model.empty(); ++i) {
    fifo.PopFront();
    model.pop_front();
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.back; ++i, ++next) {
    fifo.PushFront(Numbered(next));
    model.push_front(next);
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.more; ++i, ++next) {
    fifo.PushBack(Numbered(next));
    model.push_back(next);
  }
  ExpectSame(fifo, model);
  while (!model.empty()) {
    ASSERT_EQ(NumberOf(qo::RecordFifoTestPeer::Oldest(fifo)), model.front());
    fifo.PopFront();
    model.pop_front();
  }
  ExpectSame(fifo, model);
  // Drained storage takes records again from its start.
  fifo.PushBack(Numbered(7));
  fifo.PushFront(Numbered(6));
  model = {6, 7};
  ExpectSame(fifo, model);
  fifo.Clear();
  model.clear();
  ExpectSame(fifo, model);
  fifo.PushBack(Numbered(8));
  ExpectSame(fifo, {8});
}

constexpr std::uint32_t kB = RecordFifo::kBlockRecords;

INSTANTIATE_TEST_SUITE_P(
    Boundaries, RecordFifoTest,
    ::testing::Values(Steps{0, 0, 1, 0},            // put back into empty storage
                      Steps{1, 1, 1, 1},            // drained, then put back
                      Steps{kB, 0, 1, 1},           // put back before a full block
                      Steps{kB, kB - 1, 2, kB},     // put back across a block start
                      Steps{kB + 1, kB, 1, 0},      // head at a block start
                      Steps{3 * kB + 5, 2 * kB, 3, kB + 2},
                      Steps{5 * kB, 5 * kB - 1, kB + 1, 2 * kB}));

}  // namespace
}  // namespace qo_test
