// The queue's record storage across its block boundaries: order, putting a
// record back in front, and draining and refilling.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "msgqueue/record_fifo.h"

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

// Compares the storage with a model, through every way of reading it.
void ExpectSame(const RecordFifo& fifo, const std::deque<std::uint32_t>& model) {
  ASSERT_EQ(fifo.size(), model.size());
  ASSERT_EQ(fifo.empty(), model.empty());
  std::size_t i = 0;
  for (const CMsg& msg : fifo) {
    ASSERT_LT(i, model.size());
    EXPECT_EQ(NumberOf(msg), model[i]) << "iterating, place " << i;
    EXPECT_EQ(NumberOf(fifo[i]), model[i]) << "indexing, place " << i;
    ++i;
  }
  EXPECT_EQ(i, model.size());
  if (!model.empty()) {
    EXPECT_EQ(NumberOf(fifo.front()), model.front());
    EXPECT_EQ(NumberOf(fifo.back()), model.back());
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
    fifo.push_back(Numbered(next));
    model.push_back(next);
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.take && !model.empty(); ++i) {
    fifo.pop_front();
    model.pop_front();
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.back; ++i, ++next) {
    fifo.push_front(Numbered(next));
    model.push_front(next);
  }
  ExpectSame(fifo, model);
  for (std::uint32_t i = 0; i < run.more; ++i, ++next) {
    fifo.push_back(Numbered(next));
    model.push_back(next);
  }
  ExpectSame(fifo, model);
  while (!model.empty()) {
    ASSERT_EQ(NumberOf(fifo.front()), model.front());
    fifo.pop_front();
    model.pop_front();
  }
  ExpectSame(fifo, model);
  // Drained storage takes records again from its start.
  fifo.push_back(Numbered(7));
  fifo.push_front(Numbered(6));
  model = {6, 7};
  ExpectSame(fifo, model);
  fifo.clear();
  model.clear();
  ExpectSame(fifo, model);
  fifo.push_back(Numbered(8));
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
