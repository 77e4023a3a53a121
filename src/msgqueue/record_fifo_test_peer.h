// The suites' window on RecordFifo: the stored records, oldest first, read
// by walking the chain of blocks without taking any out. Only tests include
// it; the class declares it its friend.
#ifndef QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_
#define QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_

#include <cstdint>
#include <vector>

#include "msgqueue/record_fifo.h"

namespace qo {

class RecordFifoTestPeer {
 public:
  // Copies of the stored records, oldest first. Call it between
  // operations, with every put published.
  static std::vector<CMsg> Records(const RecordFifo& fifo) {
    std::vector<CMsg> records;
    records.reserve(fifo.Size());
    fifo.Walk([&](const RecordFifo::Block& block, std::uint32_t index) {
      records.push_back(block.records[index]);
    });
    return records;
  }
  // Whether the claims are frozen (Freeze).
  static bool Frozen(const RecordFifo& fifo) {
    return (fifo.claim_.load() & RecordFifo::kFrozen) != 0;
  }
  // The oldest and the newest record (not empty), as Records gives them.
  static CMsg Oldest(const RecordFifo& fifo) {
    const CMsg* oldest = nullptr;
    fifo.Walk([&](const RecordFifo::Block& block, std::uint32_t index) {
      if (oldest == nullptr) oldest = &block.records[index];
    });
    return *oldest;
  }
  static CMsg Newest(const RecordFifo& fifo) {
    const CMsg* newest = nullptr;
    fifo.Walk([&](const RecordFifo::Block& block, std::uint32_t index) {
      newest = &block.records[index];
    });
    return *newest;
  }
};

}  // namespace qo

#endif  // QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_
