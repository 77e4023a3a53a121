// CMsg: Clear, CopyTo and Release on inline, empty and external records, and
// the reference life of a shared block. Every block a test makes is freed
// by the operations under test; the leak checker of the sanitizer builds
// sees one that is not.
#include "qo/msg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qo {
namespace {

constexpr std::size_t kAddr = sizeof(void*);  // bytes of the block address

// SetUp zeroes this before each test. A test that goes through several blocks in a loop sets calls
// back to 0 itself at the start of each pass, since ExpectHookRanOnce wants a count of exactly 1.
struct HookLog {
  int calls;
  void* data;
  void* ctx;
};
HookLog g_hook;
int g_hookData;  // their addresses are the block's hookData and hookCtx
int g_hookCtx;

// Counts the run and keeps the arguments of the latest one, so a test can tell both how often the
// hook ran and what it was handed.
void CountingHook(void* data, void* ctx) {
  ++g_hook.calls;
  g_hook.data = data;
  g_hook.ctx = ctx;
}

// The run is logged before the throw, so a test can still count a hook that never returned.
void ThrowingHook(void* data, void* ctx) {
  CountingHook(data, ctx);
  throw std::runtime_error("hook failed");
}

// A record whose bytes are all fill, with the given type and flags.
CMsg Filled(std::uint8_t fill, std::uint8_t type, std::uint8_t flags) {
  // The fill goes in first and type and flags are written over it. Every other byte, the address
  // and extra included, starts as fill, so a stray write shows up in Diff.
  CMsg msg;
  std::memset(&msg, fill, sizeof msg);
  msg.type = type;
  msg.flags = flags;
  return msg;
}

// Offsets at which two records differ.
std::vector<std::size_t> Diff(const CMsg& a, const CMsg& b) {
  const auto* pa = reinterpret_cast<const std::uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const std::uint8_t*>(&b);
  std::vector<std::size_t> offsets;
  // Walks the whole record byte by byte and collects offsets instead of a yes or no, so a failed
  // expectation prints where the records differ.
  for (std::size_t i = 0; i < kMsgSize; ++i) {
    if (pa[i] != pb[i]) offsets.push_back(i);
  }
  return offsets;
}

// Whether bytes [from, to) of two records are equal.
bool SameBytes(const CMsg& a, const CMsg& b, std::size_t from, std::size_t to) {
  // The range is half open. Tests pass kAddr as from and the offset of type as to, which leaves
  // out the block address in front and the type and flags bytes.
  return std::memcmp(reinterpret_cast<const std::uint8_t*>(&a) + from,
                     reinterpret_cast<const std::uint8_t*>(&b) + from, to - from) == 0;
}

const std::vector<std::size_t> kOnlyType = {offsetof(CMsg, type)};
const std::vector<std::size_t> kNothing = {};

class MsgTest : public ::testing::Test {
 protected:
  // Tests count hook runs from zero, so nothing logged by an earlier test may remain.
  void SetUp() override { g_hook = HookLog{0, nullptr, nullptr}; }

  // Makes msg (its bytes fill, its flags bits 0-6 lowFlags) the single
  // holder of a new block.
  static MsgBlock* MakeExternal(CMsg& msg, std::uint8_t fill,
                                MsgHook hook = CountingHook,
                                std::uint8_t lowFlags = 0x05) {
    // SetExternal turns the empty record into an external one and stores the block address in it.
    // With bit 7 clear in lowFlags the record counts as unshared, so refs has no say until the
    // first copy.
    msg = Filled(fill, kMsgEmpty, lowFlags);
    MsgBlock* block = NewMsgBlock(hook, &g_hookData, &g_hookCtx);
    EXPECT_NE(block, nullptr);
    msg.SetExternal(block);
    // The returned pointer is for looking at refs and comparing addresses. The record holds the
    // block, and the pointer dangles once the last holder has let go.
    return block;
  }

  // Makes msg shared (kMsgShared set) with refs 1 by copying it and
  // clearing the copy.
  static MsgBlock* MakeShared(CMsg& msg, std::uint8_t fill,
                              MsgHook hook = CountingHook) {
    // The copy sets kMsgShared on msg and makes refs 2; clearing the copy takes refs back to 1,
    // but the flag on msg stays. Such a record goes through the counted path although it is the
    // only holder.
    MsgBlock* block = MakeExternal(msg, fill, hook);
    CMsg copy = Filled(0, kMsgEmpty, 0);
    EXPECT_EQ(msg.CopyTo(&copy), 0);
    EXPECT_EQ(copy.Clear(), 0);
    EXPECT_EQ(block->refs, 1);
    EXPECT_EQ(g_hook.calls, 0);
    return block;
  }

  // Comparing both addresses also catches a hook that is called with its two arguments swapped.
  static void ExpectHookRanOnce() {
    EXPECT_EQ(g_hook.calls, 1);
    EXPECT_EQ(g_hook.data, &g_hookData);
    EXPECT_EQ(g_hook.ctx, &g_hookCtx);
  }

  // The record after its last reference went: empty, without an address.
  static void ExpectLetGo(const CMsg& msg) {
    // The null address marks the last holder. A record cleared while others still hold the block
    // also becomes empty but keeps the address, so this check would fail for it.
    EXPECT_EQ(msg.type, kMsgEmpty);
    EXPECT_EQ(msg.Block(), nullptr);
  }
};

// ---------------------------------------------------------------------------
// Records without a block: empty, inline, and types that are no message.

struct PlainCase {
  const char* name;
  std::uint8_t type;
  int (*op)(CMsg&);
  // Clear's own return value, or Release's answer turned into 1 or 0 by DoRelease5.
  int result;
  bool emptied;  // type becomes 0; otherwise nothing changes
};
// GoogleTest finds this overload through the namespace of PlainCase and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

int DoClear(CMsg& m) { return m.Clear(); }
// Release answers true while others still hold the block, so 1 means held and 0 means nothing is
// held any more.
int DoRelease5(CMsg& m) { return m.Release(5) ? 1 : 0; }

class PlainRecordTest : public MsgTest,
                        public ::testing::WithParamInterface<PlainCase> {};

// Runs one operation on a record that looks shared and external in everything but its type, then
// compares all bytes with a copy taken before. The type alone must decide that no address is used.
TEST_P(PlainRecordTest, ChangesAtMostTheType) {
  const PlainCase& c = GetParam();
  // Bit 7 set and the bytes of an address that must not be followed.
  CMsg msg = Filled(0xA5, c.type, 0xFF);
  msg.extra = 0x99;
  const CMsg before = msg;
  EXPECT_EQ(c.op(msg), c.result);
  EXPECT_EQ(Diff(before, msg), c.emptied ? kOnlyType : kNothing);
}

// Clear tells an inline record (0) from one that holds no message (-1). Release gives false for
// all three types, so there only the type byte shows whether anything was emptied. An invalid type
// such as 0x41 is left standing, not turned into kMsgEmpty.
INSTANTIATE_TEST_SUITE_P(
    Msg, PlainRecordTest,
    ::testing::Values(PlainCase{"ClearEmpty", kMsgEmpty, DoClear, -1, false},
                      PlainCase{"ClearInvalidType", 0x41, DoClear, -1, false},
                      PlainCase{"ClearInline", kMsgInline, DoClear, 0, true},
                      PlainCase{"ReleaseEmpty", kMsgEmpty, DoRelease5, 0, false},
                      PlainCase{"ReleaseInvalidType", 0x67, DoRelease5, 0, false},
                      PlainCase{"ReleaseInline", kMsgInline, DoRelease5, 0, true}),
    [](const ::testing::TestParamInfo<PlainCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them to
      // be unique.
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// CopyTo

TEST_F(MsgTest, CopyFromNoMessageFailsAndLeavesTheTargetAlone) {
  for (std::uint8_t type : {kMsgEmpty, std::uint8_t{0x41}}) {
    SCOPED_TRACE(static_cast<int>(type));
    g_hook.calls = 0;
    CMsg source = Filled(0x3C, type, 0x80);
    const CMsg sourceBefore = source;
    CMsg target;
    // The target holds a block on purpose: if CopyTo cleared the target before looking at the
    // source's type, the hook would run and the count below would show it.
    MsgBlock* block = MakeExternal(target, 0x22);
    const CMsg targetBefore = target;
    EXPECT_EQ(source.CopyTo(&target), -1);
    EXPECT_EQ(Diff(sourceBefore, source), kNothing);
    EXPECT_EQ(Diff(targetBefore, target), kNothing);
    EXPECT_EQ(target.Block(), block);
    EXPECT_EQ(g_hook.calls, 0) << "the target was cleared";
    // The target must still be a working holder after the failed copy, and this also frees its
    // block.
    EXPECT_EQ(target.Clear(), 0);
    ExpectHookRanOnce();
  }
}

TEST_F(MsgTest, CopyOfInlineTakesAll256BytesAfterClearingTheTarget) {
  CMsg source;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&source);
  // As 7 is odd, the 256 values are all different modulo 256 (offset 0 gives 1, offset 37 gives
  // 260, stored as 4), so a shifted or shortened copy cannot match by chance. Extra, type and
  // flags are then set over the pattern.
  for (std::size_t i = 0; i < kMsgSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  source.extra = 0x99;
  source.type = kMsgInline;
  source.flags = 0xC3;  // bit 7 travels along with an inline record too
  const CMsg sourceBefore = source;

  CMsg inlineTarget = Filled(0x22, kMsgInline, 0x01);
  CMsg emptyTarget = Filled(0x33, kMsgEmpty, 0x00);
  CMsg externalTarget;
  // The block pointer is not kept, because the copy below replaces the record's contents and must
  // free the block on the way.
  MakeExternal(externalTarget, 0x44);
  for (CMsg* target : {&inlineTarget, &emptyTarget, &externalTarget}) {
    EXPECT_EQ(source.CopyTo(target), 0);
    EXPECT_EQ(Diff(source, *target), kNothing);
  }
  EXPECT_EQ(Diff(sourceBefore, source), kNothing);
  ExpectHookRanOnce();  // the external target was cleared first
}

TEST_F(MsgTest, CopyOntoItselfChangesNothing) {
  CMsg inlineMsg = Filled(0x11, kMsgInline, 0x05);
  CMsg unshared;
  MsgBlock* unsharedBlock = MakeExternal(unshared, 0x22);
  // An unshared record does not use refs, so the odd value serves as a marker: a self-copy that
  // started counting would overwrite it.
  unsharedBlock->refs = 77;
  CMsg shared;
  MsgBlock* sharedBlock = MakeShared(shared, 0x33);
  // Only one record holds this block, but with refs at 2 a self-copy that cleared first would
  // leave 1 and one that counted itself would leave 3.
  sharedBlock->refs = 2;
  for (CMsg* msg : {&inlineMsg, &unshared, &shared}) {
    const CMsg before = *msg;
    EXPECT_EQ(msg->CopyTo(msg), 0);
    EXPECT_EQ(Diff(before, *msg), kNothing);
  }
  EXPECT_EQ(unsharedBlock->refs, 77);
  EXPECT_EQ(sharedBlock->refs, 2);
  EXPECT_EQ(g_hook.calls, 0);

  // Back to the real number of holders. With 2 the Clear below would only count down and the block
  // would stay allocated.
  sharedBlock->refs = 1;
  EXPECT_EQ(shared.Clear(), 0);
  EXPECT_EQ(unshared.Clear(), 0);
  EXPECT_EQ(g_hook.calls, 2);
}

// Both kinds of record are tried, since the external one has more to lose: a null target noticed
// too late would already have set kMsgShared and started the count.
TEST_F(MsgTest, CopyToNullFailsAndChangesNothing) {
  CMsg inlineMsg = Filled(0x11, kMsgInline, 0x05);
  CMsg external;
  MsgBlock* block = MakeExternal(external, 0x22);
  block->refs = 77;
  for (CMsg* msg : {&inlineMsg, &external}) {
    const CMsg before = *msg;
    EXPECT_EQ(msg->CopyTo(nullptr), -1);
    EXPECT_EQ(Diff(before, *msg), kNothing);
  }
  EXPECT_EQ(block->refs, 77);
  EXPECT_EQ(external.Clear(), 0);
  ExpectHookRanOnce();
}

TEST_F(MsgTest, FirstCopyOfExternalSharesTheBlockAndCarriesOnlyTheTrailer) {
  CMsg source;
  MsgBlock* block = MakeExternal(source, 0x11, CountingHook, 0x05);
  block->refs = 77;  // meaningless while unshared
  const CMsg sourceBefore = source;
  CMsg target = Filled(0x22, kMsgInline, 0x3A);
  const CMsg targetBefore = target;

  EXPECT_EQ(source.CopyTo(&target), 0);
  // The first copy sets the count to 2, for source and target, and does not add to the 77 that was
  // there.
  EXPECT_EQ(block->refs, 2);
  EXPECT_EQ(source.flags, 0x85);
  // The braces build a vector with this one offset in it, not a vector of that length.
  EXPECT_EQ(Diff(sourceBefore, source), std::vector<std::size_t>{offsetof(CMsg, flags)});
  EXPECT_EQ(target.Block(), block);
  EXPECT_EQ(target.type, kMsgExternal);
  // The flags come from the source, 0x05 with bit 7 added giving 0x85; the target's own 0x3A is
  // gone.
  EXPECT_EQ(target.flags, 0x85);
  EXPECT_TRUE(SameBytes(target, targetBefore, kAddr, offsetof(CMsg, type)))
      << "data after the address and extra keep their old contents";

  // A copy of a shared record counts one more holder.
  CMsg third = Filled(0x33, kMsgEmpty, 0x00);
  EXPECT_EQ(target.CopyTo(&third), 0);
  EXPECT_EQ(block->refs, 3);
  EXPECT_EQ(third.Block(), block);
  EXPECT_EQ(third.type, kMsgExternal);
  EXPECT_EQ(third.flags, 0x85);
  EXPECT_EQ(target.flags, 0x85);

  // Three holders let go in turn: refs goes from 3 to 2 to 1 without a hook run, and the source's
  // Clear is the last.
  EXPECT_EQ(third.Clear(), 0);
  EXPECT_EQ(target.Clear(), 0);
  EXPECT_EQ(g_hook.calls, 0);
  EXPECT_EQ(source.Clear(), 0);
  ExpectHookRanOnce();
}

TEST_F(MsgTest, CopyOntoAnotherExternalReleasesItsOldBlockFirst) {
  CMsg source;
  MsgBlock* block = MakeExternal(source, 0x11);
  CMsg target;
  // This pointer may be compared only before the copy, which frees the block it names.
  MsgBlock* old = MakeExternal(target, 0x22);
  ASSERT_NE(old, block);
  EXPECT_EQ(source.CopyTo(&target), 0);
  ExpectHookRanOnce();  // target's old block
  EXPECT_EQ(target.Block(), block);
  EXPECT_EQ(block->refs, 2);
  EXPECT_EQ(target.Clear(), 0);
  EXPECT_EQ(source.Clear(), 0);
  EXPECT_EQ(g_hook.calls, 2);
}

// ---------------------------------------------------------------------------
// Letting go of external records

TEST_F(MsgTest, SecondClearOfTwoCopiesRunsTheHook) {
  // Both orders are tried because source and copy are equal holders after CopyTo: whichever clears
  // second must run the hook.
  for (bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source first" : "copy first");
    g_hook.calls = 0;
    CMsg source;
    MsgBlock* block = MakeExternal(source, 0x11);
    CMsg copy = Filled(0x22, kMsgEmpty, 0x00);
    ASSERT_EQ(source.CopyTo(&copy), 0);
    CMsg& first = sourceFirst ? source : copy;
    CMsg& second = sourceFirst ? copy : source;

    const CMsg before = first;
    EXPECT_EQ(first.Clear(), 0);
    EXPECT_EQ(Diff(before, first), kOnlyType) << "kMsgShared and the address stay";
    EXPECT_EQ(first.type, kMsgEmpty);
    EXPECT_EQ(first.flags & kMsgShared, kMsgShared);
    // The address left behind is no longer a reference. It may be compared here because the second
    // record keeps the block alive, and the empty type keeps later calls from using it.
    EXPECT_EQ(first.Block(), block);
    EXPECT_EQ(block->refs, 1);
    EXPECT_EQ(g_hook.calls, 0);

    EXPECT_EQ(second.Clear(), 0);
    ExpectHookRanOnce();
    ExpectLetGo(second);
    EXPECT_EQ(second.flags & kMsgShared, kMsgShared);
  }
}

// The sole holder lets go at once, whatever refs holds.
TEST_F(MsgTest, UnsharedRecordLetsGoAtOnce) {
  const struct {
    const char* name;
    int (*op)(CMsg&);
    int result;
  } kOps[] = {{"Clear", DoClear, 0},
              {"Release(1)", [](CMsg& m) { return m.Release(1) ? 1 : 0; }, 0},
              {"Release(5)", DoRelease5, 0}};
  for (const auto& op : kOps) {
    // None of these values may matter. If the count were used, Release(1) with refs 1000 would
    // leave the block held, and Release(5) with refs 2 would go below zero.
    for (std::int32_t refs : {0, 1, 2, -1, 1000}) {
      SCOPED_TRACE(::testing::Message() << op.name << " refs " << refs);
      g_hook.calls = 0;
      CMsg msg;
      MsgBlock* block = MakeExternal(msg, 0x11, CountingHook, 0x05);
      block->refs = refs;
      const CMsg before = msg;
      EXPECT_EQ(op.op(msg), op.result);
      ExpectHookRanOnce();
      ExpectLetGo(msg);
      EXPECT_EQ(msg.flags, 0x05);
      // The comparison starts after the address, because letting go sets that to null.
      EXPECT_TRUE(SameBytes(before, msg, kAddr, offsetof(CMsg, type)));
    }
  }
}

// An external record may carry a null address. The results of the two operations are not checked
// here, only that the record ends up empty and no hook runs.
TEST_F(MsgTest, UnsharedRecordWithoutBlockAddressJustEmpties) {
  for (int (*op)(CMsg&) : {DoClear, DoRelease5}) {
    CMsg msg = Filled(0x11, kMsgEmpty, 0x05);
    msg.SetExternal(nullptr);
    op(msg);
    EXPECT_EQ(msg.type, kMsgEmpty);
  }
  EXPECT_EQ(g_hook.calls, 0);
}

// Takes the three ways a last reference can go: an unshared Clear, the second Clear of two copies,
// and a Release of all shared references. With no hook to log, the hook count stays 0 and only the
// records show that the block was let go.
TEST_F(MsgTest, NullHookStillFreesTheBlock) {
  CMsg unshared;
  MakeExternal(unshared, 0x11, nullptr);
  EXPECT_EQ(unshared.Clear(), 0);
  ExpectLetGo(unshared);

  CMsg source;
  MakeExternal(source, 0x22, nullptr);
  CMsg copy = Filled(0x33, kMsgEmpty, 0x00);
  ASSERT_EQ(source.CopyTo(&copy), 0);
  EXPECT_EQ(source.Clear(), 0);
  EXPECT_EQ(copy.Clear(), 0);
  ExpectLetGo(copy);

  CMsg released;
  MsgBlock* block = MakeShared(released, 0x44, nullptr);
  // The single record now stands for two references, and Release(2) gives up both at once.
  block->refs = 2;
  EXPECT_FALSE(released.Release(2));
  ExpectLetGo(released);
  EXPECT_EQ(g_hook.calls, 0);
}

struct SharedReleaseCase {
  std::int32_t refs;
  int n;
  bool held;           // others still hold the block
  // Equal to refs minus n, as in 5 - 1 = 4. When held is false it is not looked at.
  std::int32_t left;   // refs afterwards, when held
};
void PrintTo(const SharedReleaseCase& c, std::ostream* os) {
  *os << "refs " << c.refs << ", Release(" << c.n << ")";
}

class SharedReleaseTest : public MsgTest,
                          public ::testing::WithParamInterface<SharedReleaseCase> {};

TEST_P(SharedReleaseTest, LastReferenceRunsTheHook) {
  const SharedReleaseCase& c = GetParam();
  CMsg msg;
  MsgBlock* block = MakeShared(msg, 0x11);
  // The count is set by hand, so one record can play several holders without making the other
  // copies.
  block->refs = c.refs;
  const CMsg before = msg;
  EXPECT_EQ(msg.Release(c.n), c.held);
  if (c.held) {
    // A Release that leaves other holders does not touch the record: it still reads as external
    // although its references have been given up.
    EXPECT_EQ(Diff(before, msg), kNothing);
    EXPECT_EQ(msg.type, kMsgExternal);
    EXPECT_EQ(block->refs, c.left);
    EXPECT_EQ(g_hook.calls, 0);
    // Makes the record the only holder again, so that the Clear frees the block and both branches
    // end with exactly one hook run.
    block->refs = 1;
    EXPECT_EQ(msg.Clear(), 0);
  } else {
    ExpectLetGo(msg);
    EXPECT_EQ(msg.flags, before.flags);
  }
  ExpectHookRanOnce();
}

INSTANTIATE_TEST_SUITE_P(Msg, SharedReleaseTest,
                         ::testing::Values(SharedReleaseCase{2, 2, false, 0},
                                           SharedReleaseCase{1, 1, false, 0},
                                           SharedReleaseCase{3, 2, true, 1},
                                           SharedReleaseCase{2, 1, true, 1},
                                           SharedReleaseCase{5, 1, true, 4}),
                         [](const ::testing::TestParamInfo<SharedReleaseCase>& info) {
                           // Gives names such as Refs3Release2. Both numbers have to be
                           // non-negative, as a minus sign is not allowed in a test name.
                           return "Refs" + std::to_string(info.param.refs) + "Release" +
                                  std::to_string(info.param.n);
                         });

// A hook that throws: the block is freed and the record let go before the
// exception leaves, so nothing can run the hook a second time.
TEST_F(MsgTest, ThrowingHookLeavesTheRecordLetGo) {
  // Covers each path that ends in a hook call: Clear and Release, each for an unshared record and
  // for a shared one whose count has come down to 1.
  const struct {
    const char* name;
    bool shared;
    void (*op)(CMsg&);
  } kCases[] = {
      {"unshared Clear", false, [](CMsg& m) { m.Clear(); }},
      {"unshared Release", false, [](CMsg& m) { m.Release(1); }},
      {"last shared Clear", true, [](CMsg& m) { m.Clear(); }},
      {"last shared Release", true, [](CMsg& m) { m.Release(1); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_hook.calls = 0;
    CMsg msg;
    if (c.shared) {
      MakeShared(msg, 0x11, ThrowingHook);
    } else {
      MakeExternal(msg, 0x11, ThrowingHook);
    }
    EXPECT_THROW(c.op(msg), std::runtime_error);
    ExpectHookRanOnce();
    ExpectLetGo(msg);
    // The record behaves like any empty one now: Clear answers -1, Release answers false, and
    // neither reaches the hook.
    EXPECT_EQ(msg.Clear(), -1);
    EXPECT_FALSE(msg.Release(1));
    EXPECT_EQ(g_hook.calls, 1);
  }
}

}  // namespace
}  // namespace qo
