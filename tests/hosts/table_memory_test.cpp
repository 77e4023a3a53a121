// The POSIX handle table gives back the memory of released handles and still
// refuses their stale handles.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "support/sanitizer.h"

namespace qo {
namespace platform {
namespace {

#ifdef QO_TEST_SANITIZED
constexpr int kHandles = 200000;
#else
constexpr int kHandles = 2000000;
#endif

long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<Handle> MakeMany(int n) {
  std::vector<Handle> handles;
  handles.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Handle h = i % 2 ? CreateEventHandle() : CreateMutexHandle();
    EXPECT_NE(h, nullptr) << "handle " << i << ", error " << LastError();
    if (h == nullptr) break;
    handles.push_back(h);
  }
  return handles;
}

TEST(HandleTableTest, GivesBackTheMemoryOfReleasedHandles) {
  std::vector<Handle> handles(kHandles);  // resident before the measurement
  std::vector<Handle> made;
  const long before = ResidentKiB();
  made = MakeMany(kHandles);  // the table's growth, and the copy's
  ASSERT_EQ(made.size(), static_cast<std::size_t>(kHandles));
  std::copy(made.begin(), made.end(), handles.begin());
  made = std::vector<Handle>();
  ASSERT_EQ(handles.size(), static_cast<std::size_t>(kHandles));
  const long peak = ResidentKiB();
  const Handle stale = handles.back();
  for (Handle h : handles) ASSERT_TRUE(CloseHandle(h));
  const long after = ResidentKiB();
  // 64 bytes a slot: the growth is the table's. All of it goes back but a
  // spare chunk and, per 64 KiB chunk, the allocator's page before it.
  const long grown = peak - before;
#ifndef QO_TEST_SANITIZED  // the sanitizer's shadow of the pages stays
  EXPECT_GE(grown, kHandles / 1024 * 64 * 9 / 10) << "grew " << grown;
  EXPECT_LE(after - before, grown / 10)
      << "before " << before << " peak " << peak << " after " << after;
#else
  (void)grown;
  (void)after;
#endif

  // The same slots, used again from zeroed pages, never repeat a stale
  // handle.
  std::vector<Handle> again = MakeMany(kHandles);
  const std::set<Handle> live(again.begin(), again.end());
  EXPECT_EQ(live.count(stale), 0u);
  EXPECT_EQ(WaitHandle(stale, 0), kWaitFailed);
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EBADF));
  EXPECT_FALSE(CloseHandle(stale));
  for (Handle h : again) ASSERT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace platform
}  // namespace qo
