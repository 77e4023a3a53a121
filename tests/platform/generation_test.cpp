// The handle table with 6 generation bits (this binary compiles the
// platform layer with QO_HANDLE_GENERATION_BITS=6), so that slots reach their
// last generation in a few dozen reuses: a stale handle is refused for the
// life of the process, whether its slot was reused from the free list, from
// a chunk whose pages went back to the system, or not at all once retired.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#endif

#include <cstdint>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

constexpr int kGenerations = 1 << 6;
#if defined(_WIN32)
constexpr std::uint32_t kBadHandle = ERROR_INVALID_HANDLE;
#else
constexpr std::uint32_t kBadHandle = EBADF;
#endif

bool Refused(Handle stale) {
  return WaitHandle(stale, 0) == kWaitFailed && LastError() == kBadHandle &&
         !SetEventHandle(stale) && !CloseHandle(stale);
}

TEST(HandleGenerationTest, ASlotRetiresRatherThanRepeatAHandle) {
  // One slot, made and closed until well past its generations (the table
  // hands the same free slot out again while it can).
  std::set<Handle> given;
  std::vector<Handle> stale;
  for (int i = 0; i < 3 * kGenerations; ++i) {
    Handle h = i % 2 ? CreateEventHandle() : CreateMutexHandle();
    ASSERT_NE(h, nullptr) << "round " << i;
    EXPECT_TRUE(given.insert(h).second) << "round " << i << ": given twice";
    for (Handle old : stale) ASSERT_NE(h, old);
    ASSERT_TRUE(CloseHandle(h));
    stale.push_back(h);
  }
  for (Handle old : stale) EXPECT_TRUE(Refused(old));
}

TEST(HandleGenerationTest, AChunkWhosePagesWentBackNeverRepeatsAHandle) {
  // Two chunks' worth, all closed, over and over: the first chunk stays as
  // the spare, the second gives its pages back each time and is used again
  // from zero pages, until its generations run out and it retires.
  constexpr int kHandles = 2048;
  std::set<Handle> given;
  std::vector<Handle> stale;
  for (int round = 0; round < kGenerations + 8; ++round) {
    std::vector<Handle> handles;
    for (int i = 0; i < kHandles; ++i) {
      Handle h = CreateMutexHandle();
      ASSERT_NE(h, nullptr) << "round " << round << " handle " << i;
      handles.push_back(h);
    }
    for (Handle h : handles) {
      EXPECT_TRUE(given.insert(h).second) << "round " << round;
      ASSERT_TRUE(CloseHandle(h));
    }
    stale.push_back(handles.front());
    stale.push_back(handles.back());
  }
  EXPECT_EQ(given.size(),
            static_cast<std::size_t>(kHandles) * (kGenerations + 8));
  for (Handle old : stale) EXPECT_TRUE(Refused(old));
}

TEST(HandleGenerationTest, AHandleOfABlockNotMadeIsRefused) {
  // A second chunk gives the table its directory, whose entries past the
  // chunks made may have no memory (Windows reserves them): a handle that
  // names one is refused without reading it.
  std::vector<Handle> handles;
  for (int i = 0; i < 1100; ++i) {
    Handle h = CreateEventHandle();
    ASSERT_NE(h, nullptr) << "handle " << i;
    handles.push_back(h);
  }
  const unsigned indexBits = sizeof(std::uintptr_t) >= 8 ? 30 : 20;
  const std::uintptr_t lastIndex = (std::uintptr_t{1} << indexBits) - 2;
  for (std::uintptr_t index : {std::uintptr_t{8 * 1024}, std::uintptr_t{300 * 1024 + 5},
                               lastIndex}) {
    for (std::uintptr_t generation : {0, 1}) {
      const std::uintptr_t value = (generation << indexBits) | (index + 1);
      EXPECT_TRUE(Refused(reinterpret_cast<Handle>(value))) << "index " << index;
    }
  }
  for (Handle h : handles) ASSERT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace platform
}  // namespace qo
