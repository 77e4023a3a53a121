// The four exports of the built library, as a host reaches them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qo/object.h"
#include "qo/status.h"

namespace qo {
namespace {

// A marker that is compared but not dereferenced. Being non-null, it shows a slot overwritten with
// null as clearly as one overwritten with a record.
ClassInfo* const kUntouched = reinterpret_cast<ClassInfo*>(0x5A5A5A50);

// The record of CMsgQueueStl, as QueryObjects lists it.
const ClassInfo* ListedQueueRecord() {
  // Listing with room for a record also publishes its create and release functions, so tests that
  // go through here can count on these fields being filled. EXPECT_ is used because ASSERT_ works
  // just in functions returning void.
  ClassInfo* list[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  unsigned short count = 0;
  EXPECT_EQ(QueryObjects(&count, list, 4), kOk);
  EXPECT_EQ(count, 1);
  return list[0];
}

TEST(QueryObjectsTest, ListsOnlyTheQueueClassWithItsFunctionsPublished) {
  // One is the smallest capacity that has room for the record, and 65535 the largest an unsigned
  // short can hold.
  for (unsigned short capacity : {1, 2, 8, 65535}) {
    SCOPED_TRACE(capacity);
    // The second pass lists a record whose functions are already published and must give the same
    // answer.
    for (int pass = 0; pass < 2; ++pass) {
      // One slot more than the stated capacity, so a write past the end is seen; for 65535 that
      // makes 65536 slots.
      std::vector<ClassInfo*> list(capacity + 1u, kUntouched);
      // Preset to a wrong value, which shows that the call stores the count and does not add to
      // it.
      unsigned short count = 77;
      ASSERT_EQ(QueryObjects(&count, list.data(), capacity), kOk);
      ASSERT_EQ(count, 1);
      const ClassInfo* record = list[0];
      ASSERT_NE(record, kUntouched);
      EXPECT_STREQ(record->name, "CMsgQueueStl");
      EXPECT_NE(record->create, nullptr);
      EXPECT_EQ(record->create, record->createPrivate);
      EXPECT_NE(record->release, nullptr);
      EXPECT_EQ(record->release, record->releasePrivate);
      for (std::size_t i = 1; i < list.size(); ++i) ASSERT_EQ(list[i], kUntouched) << i;
      EXPECT_EQ(record, ListedQueueRecord());
    }
  }
}

TEST(QueryObjectsTest, RefusesMissingPointers) {
  ClassInfo* list[1] = {kUntouched};
  EXPECT_EQ(QueryObjects(nullptr, list, 1), kInvalidParam);
  EXPECT_EQ(list[0], kUntouched);
  unsigned short count = 77;
  EXPECT_EQ(QueryObjects(&count, nullptr, 1), kInvalidParam);
  // With capacity zero nothing would be stored, so a null list is accepted and the count comes
  // back as 0.
  EXPECT_EQ(QueryObjects(&count, nullptr, 0), kOk);
  EXPECT_EQ(count, 0);
}

// The three records, reached from the listed one through parent; next runs
// IMsgQueue, IObject, CMsgQueueStl.
TEST(RegistryRecordsTest, QueueRecordAndItsInterfaces) {
  const ClassInfo* queue = ListedQueueRecord();
  ASSERT_NE(queue, nullptr);
  const ClassInfo* msgQueue = queue->parent;
  ASSERT_NE(msgQueue, nullptr);
  const ClassInfo* object = msgQueue->parent;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->parent, nullptr);

  // Starting at IMsgQueue, next leads to IObject, then to CMsgQueueStl, then to null, while parent
  // leads from the queue upwards. The interfaces cannot be created, so all four of their function
  // fields stay null even after a listing.
  const struct {
    const ClassInfo* record;
    const char* name;
    const char* version;
    ClassId id;
    bool creatable;
    const ClassInfo* next;
  } kRecords[] = {
      {queue, "CMsgQueueStl", "001.000.002", 0x7279994Bu, true, nullptr},
      {msgQueue, "IMsgQueue", "001.000.000", 0x624A4162u, false, object},
      {object, "IObject", "000.000.000", 0x21C36575u, false, queue},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.record->name, r.name);
    EXPECT_STREQ(r.record->version, r.version);
    EXPECT_EQ(r.record->id, r.id);
    EXPECT_EQ(r.record->next, r.next);
    EXPECT_EQ(r.record->createPrivate != nullptr, r.creatable);
    EXPECT_EQ(r.record->releasePrivate != nullptr, r.creatable);
    EXPECT_EQ(r.record->create != nullptr, r.creatable);
    EXPECT_EQ(r.record->release != nullptr, r.creatable);
  }
}

TEST(CreateObjectTest, QueueClassMakesAQueueOfTheListedRecord) {
  const ClassInfo* record = ListedQueueRecord();
  IObject* first = nullptr;
  IObject* second = nullptr;
  ASSERT_EQ(CreateObject(&first, "CMsgQueueStl"), kOk);
  ASSERT_EQ(CreateObject(&second, "CMsgQueueStl"), kOk);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Same address as the listed record, so a host may identify an object's class by comparing
  // pointers.
  EXPECT_EQ(first->GetClassInfo(), record);
  EXPECT_EQ(first->Initialize(), kOk);
  EXPECT_EQ(first->Uninitialize(), kOk);
  EXPECT_EQ(ReleaseObject(first), kOk);
  // The second object is released without having been initialized, which must work just as well.
  EXPECT_EQ(ReleaseObject(second), kOk);
}

// A name must match exactly: other case, a trailing blank or a mere prefix finds nothing. The
// status is still kOk, so callers have to test the pointer and not just the result.
TEST(CreateObjectTest, NamesWithoutACreatableClassGiveNull) {
  for (const char* name :
       {"IObject", "IMsgQueue", "cmsgqueuestl", "CMSGQUEUESTL", "CMsgQueueSTL",
        "CMsgQueueStl ", "CMsgQueue", "", "NoSuchClass",
        static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    // Starts out non-null, so that a null afterwards must have been written by the call.
    IObject* out = reinterpret_cast<IObject*>(0x5A5A5A50);
    EXPECT_EQ(CreateObject(&out, name), kOk);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(CreateObjectTest, NullOutIsRefused) {
  EXPECT_EQ(CreateObject(nullptr, "CMsgQueueStl"), kInvalidParam);
}

TEST(ReleaseObjectTest, NullIsIgnored) { EXPECT_EQ(ReleaseObject(nullptr), kOk); }

TEST(PublishedFunctionsTest, CreateAndReleaseLikeTheExports) {
  const ClassInfo* record = ListedQueueRecord();
  ASSERT_NE(record->create, nullptr);
  // The published function returns the object directly, with null as its sign of failure, where
  // the export uses a status and an out parameter.
  IObject* object = record->create();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetClassInfo(), record);
  record->release(object);
  // Null is accepted here as it is by ReleaseObject.
  record->release(nullptr);
}

// A host object that counts its calls; only the ninth operation may be used.
// The library keeps the last accepted record's address but never reads it
// back, so the records may live on the stack.
class CountingHost final : public IHost {
 public:
  // Counting the other eight operations reveals a call that lands on the wrong one, for example
  // after the order of the virtual functions in IHost has changed.
  void HostOp1() override { ++others; }
  void HostOp2() override { ++others; }
  void HostOp3() override { ++others; }
  void HostOp4() override { ++others; }
  void HostOp5() override { ++others; }
  void HostOp6() override { ++others; }
  void HostOp7() override { ++others; }
  void HostOp8() override { ++others; }
  std::int32_t OnSetEnv() override {
    ++calls;
    // SetEnv still returns kOk after this nonzero answer, so the host's return value is not passed
    // on as the status.
    return 7;
  }
  int calls = 0;
  int others = 0;
};

TEST(SetEnvTest, RefusedRecordsDoNotReachTheHost) {
  CountingHost host;
  HostEnv env{};
  EXPECT_EQ(SetEnv(nullptr), kFailed);
  // The first three rows have a usable host but a version other than 1; the last has version 1 but
  // no host. Each condition alone is enough for a refusal.
  const struct {
    IHost* host;
    std::uint16_t version;
  } kRefused[] = {{&host, 0}, {&host, 2}, {&host, 0xFFFF}, {nullptr, 1}};
  for (const auto& r : kRefused) {
    SCOPED_TRACE(r.version);
    env = HostEnv{r.host, r.version};
    EXPECT_EQ(SetEnv(&env), kFailed);
  }
  EXPECT_EQ(host.calls, 0);
  EXPECT_EQ(host.others, 0);
}

TEST(SetEnvTest, AcceptedRecordCallsTheHostOnceEachTime) {
  CountingHost host;
  HostEnv env{&host, 1};
  EXPECT_EQ(SetEnv(&env), kOk);
  EXPECT_EQ(host.calls, 1);
  // The same record again is not skipped as already known: the host is called a second time. The
  // refused record after it leaves the count at 2.
  EXPECT_EQ(SetEnv(&env), kOk);
  EXPECT_EQ(host.calls, 2);
  HostEnv refused{&host, 2};
  EXPECT_EQ(SetEnv(&refused), kFailed);
  EXPECT_EQ(host.calls, 2);
  EXPECT_EQ(host.others, 0);
}

}  // namespace
}  // namespace qo
