// The suites' window on RecordFifo: the stored records, oldest first, read
// by walking the chain of blocks without taking any out. Only tests include
// it; the class declares it its friend.
#ifndef QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_
#define QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msgqueue/record_fifo.h"

namespace qo {

class RecordFifoTestPeer {
 public:
  // Copies of the stored records, oldest first. Uses both sides: call it
  // between operations.
  static std::vector<CMsg> Records(const RecordFifo& fifo) {
    std::vector<CMsg> records;
    const std::size_t count = fifo.Size();
    records.reserve(count);
    const RecordFifo::Block* block = fifo.get_.block;
    std::uint32_t index = fifo.get_.index;
    for (std::size_t i = 0; i < count; ++i, ++index) {
      if (index == RecordFifo::kBlockRecords) {
        block = block->next;
        index = 0;
      }
      records.push_back(block->records[index]);
    }
    return records;
  }
};

}  // namespace qo

#endif  // QO_MSGQUEUE_RECORD_FIFO_TEST_PEER_H_
