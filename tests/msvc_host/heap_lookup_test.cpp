// The path hosts of other runtimes take to the library's heap, tried from a
// mingw-w64 program (whose own malloc and free are msvcrt.dll's): blocks the
// header allocates through GetProcAddress are msvcrt.dll blocks, and the
// header frees msvcrt.dll blocks. windows.h comes after qo/msg.h here and
// before it in heap_lookup_windows_first.cpp: the header's own declarations of
// kernel32 functions agree with the system headers in either order.
#include <gtest/gtest.h>

#include "qo/msg.h"

#include <malloc.h>
#include <windows.h>

namespace {

size_t CrtHeapInUse() {
  _HEAPINFO info{};
  size_t total = 0;
  while (_heapwalk(&info) == _HEAPOK) {
    if (info._useflag == _USEDENTRY) total += info._size;
  }
  return total;
}

void CountRun(void* hookData, void*) { ++*static_cast<int*>(hookData); }

TEST(HeapLookupTest, HeaderAllocatesAndFreesOnMsvcrtHeap) {
  ASSERT_NE(::GetModuleHandleA("msvcrt.dll"), nullptr);
  int runs = 0;
  const size_t before = CrtHeapInUse();
  qo::MsgBlock* fromHeader = qo::NewMsgBlock(&CountRun, &runs, nullptr);
  ASSERT_NE(fromHeader, nullptr);
  EXPECT_GE(_msize(fromHeader), sizeof(qo::MsgBlock));
  EXPECT_GE(CrtHeapInUse(), before + sizeof(qo::MsgBlock));
  std::free(fromHeader);
  EXPECT_EQ(CrtHeapInUse(), before);

  auto* fromMalloc = static_cast<qo::MsgBlock*>(std::malloc(sizeof(qo::MsgBlock)));
  ASSERT_NE(fromMalloc, nullptr);
  *fromMalloc = qo::MsgBlock{&runs, nullptr, &CountRun, nullptr, 0};
  qo::CMsg msg{};
  msg.SetExternal(fromMalloc);
  EXPECT_EQ(msg.Clear(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(CrtHeapInUse(), before);
}

}  // namespace
