// The class registry from inside: class identifiers, the records registered
// at load, and classes registered beside them.
#include "framework/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgqueue/msg_queue_stl.h"
#include "qo/object.h"
#include "qo/status.h"

namespace qo {
namespace {

// The text is a std::string built with an explicit length where needed, so that a case can carry a
// NUL in its middle.
struct ClassIdCase {
  std::string text;
  ClassId id;
};

TEST(MakeClassIdTest, KnownValues) {
  const ClassIdCase kCases[] = {
      {"", 0x5902879Eu},
      {"abc", 0x02062503u},
      {"\xFF", 0x7E54F6CAu},  // the byte enters sign-extended
      {"CMsgQueueStl", 0x7279994Bu},
      {"IMsgQueue", 0x624A4162u},
      {"IObject", 0x21C36575u},
      {std::string("abc\0def", 7), 0x02062503u},  // the text ends at its NUL
  };
  for (const ClassIdCase& c : kCases) {
    SCOPED_TRACE(c.text);
    // c_str() passes all seven characters of the last case, yet the expected id equals that of
    // "abc", as nothing after the NUL counts.
    EXPECT_EQ(MakeClassId(c.text.c_str()), c.id);
  }
}

// A class of the tests' own, and a record with the same name (so the same
// id) but no create function, registered in front of it.
int g_probesAlive = 0;
// Only the name and version matter here. Registration computes the id, links the record and fills
// in the parent and the private functions.
ClassInfo g_probeInfo = {0, "QoProbe", "000.000.001", nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr};
// The differing version tells the two records apart for a reader; a lookup by id alone cannot.
ClassInfo g_probeTwinInfo = {0, "QoProbe", "000.000.009", nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr};

// A minimal object whose constructor and destructor keep g_probesAlive, so a test can see that
// releasing it really ended its life.
class Probe final : public IObject {
 public:
  Probe() { ++g_probesAlive; }
  ~Probe() { --g_probesAlive; }
  QO_OBJECT_DELETING_DESTRUCTOR(Probe)
  const ClassInfo* GetClassInfo() override { return &g_probeInfo; }
  int Initialize() override { return kOk; }
  int Uninitialize() override { return kOk; }
  int GetErrorCode() override { return kOk; }
  const char* GetErrorText() override { return ""; }
};

IObject* CreateProbe() { return new Probe; }
void ReleaseProbe(IObject* object) { object->Destroy(); }

// Compares addresses, because name and id are the same for both records.
bool IsProbeRecord(const ClassInfo* c) {
  return c == &g_probeInfo || c == &g_probeTwinInfo;
}

// The registry from its head, leaving out the probe records.
std::vector<const ClassInfo*> LibraryRecords() {
  // Once registered, the probe records stay in the list for the rest of the process. Filtering
  // them out lets the test pass whether it runs before or after RegisteredClassTest.
  std::vector<const ClassInfo*> records;
  for (const ClassInfo* c = RegistryHead(); c != nullptr; c = c->next) {
    if (!IsProbeRecord(c)) records.push_back(c);
  }
  return records;
}

TEST(RegistryTest, LoadRegistersTheInterfacesInFrontOfTheQueue) {
  const ClassInfo* head = RegistryHead();
  while (IsProbeRecord(head)) head = head->next;
  EXPECT_EQ(head, &g_IMsgQueueInfo);
  // The list runs from the newest record to the oldest, so the queue class was registered before
  // the two interfaces. The extra parentheses keep the macro from splitting the vector at its
  // commas.
  ASSERT_EQ(LibraryRecords(), (std::vector<const ClassInfo*>{
                                  &g_IMsgQueueInfo, &g_IObjectInfo,
                                  &CMsgQueueStl::classInfo}));
  // The interfaces have no create or release function and so cannot be created by name; the queue
  // class has both.
  const struct {
    const ClassInfo* record;
    const ClassInfo* parent;
    CreateFn create;
    ReleaseFn release;
  } kRecords[] = {
      {&g_IMsgQueueInfo, &g_IObjectInfo, nullptr, nullptr},
      {&g_IObjectInfo, nullptr, nullptr, nullptr},
      {&CMsgQueueStl::classInfo, &g_IMsgQueueInfo, &CreateQueue<CMsgQueueStl>,
       &ReleaseQueue},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.record->name);
    EXPECT_EQ(r.record->id, MakeClassId(r.record->name));
    EXPECT_EQ(r.record->parent, r.parent);
    EXPECT_EQ(r.record->createPrivate, r.create);
    EXPECT_EQ(r.record->releasePrivate, r.release);
  }
}

// Registers the probe records once per process, over fields holding stale
// values that registration must overwrite.
class RegisteredClassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite can be set up more than once in a process when tests are repeated, and records
    // already in the list must not be pushed again.
    if (registered_) return;
    registered_ = true;
    // Must be read before the first registration: it is what the probe record's next has to point
    // to.
    headBefore_ = RegistryHead();
    g_probeInfo.id = 0xDEADBEEFu;
    g_probeInfo.create = &CreateProbe;
    g_probeInfo.release = &ReleaseProbe;
    g_probeInfo.parent = &g_probeInfo;
    // If registration left this value in place, the record would follow itself and a walk over the
    // list would never end.
    g_probeInfo.next = &g_probeInfo;
    RegisterClassInfo(&g_probeInfo, &g_IObjectInfo, &CreateProbe, &ReleaseProbe);
    // Registered last, so a search from the head meets the twin before the record that can create.
    RegisterClassInfo(&g_probeTwinInfo, &g_IObjectInfo, nullptr, nullptr);
    // A copy is needed because QueryObjects later writes into the create and release fields of the
    // live record, and test order is not fixed.
    publishedAfter_ = g_probeInfo;
  }
  static bool registered_;
  static ClassInfo* headBefore_;
  static ClassInfo publishedAfter_;  // the probe record right after registration
};
bool RegisteredClassTest::registered_ = false;
ClassInfo* RegisteredClassTest::headBefore_ = nullptr;
ClassInfo RegisteredClassTest::publishedAfter_ = {};

TEST_F(RegisteredClassTest, RegistrationFillsTheRecordAndPushesItInFront) {
  EXPECT_EQ(RegistryHead(), &g_probeTwinInfo);
  // The chain from the head is twin, probe, then the old head.
  EXPECT_EQ(g_probeTwinInfo.next, &g_probeInfo);
  EXPECT_EQ(g_probeInfo.next, headBefore_);
  EXPECT_EQ(g_probeInfo.id, MakeClassId("QoProbe"));
  EXPECT_EQ(g_probeTwinInfo.id, g_probeInfo.id);
  EXPECT_EQ(publishedAfter_.create, nullptr);
  EXPECT_EQ(publishedAfter_.release, nullptr);
  EXPECT_EQ(g_probeInfo.parent, &g_IObjectInfo);
  EXPECT_EQ(g_probeInfo.createPrivate, &CreateProbe);
  EXPECT_EQ(g_probeInfo.releasePrivate, &ReleaseProbe);
  EXPECT_STREQ(g_probeInfo.version, "000.000.001");
}

// Both records match the id, and the twin comes first. The search must go on past a match without
// a create function instead of giving up there.
TEST_F(RegisteredClassTest, CreateObjectPassesOverTheTwinWithoutCreateFunction) {
  IObject* object = nullptr;
  ASSERT_EQ(CreateObject(&object, "QoProbe"), kOk);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetClassInfo(), &g_probeInfo);
  EXPECT_EQ(g_probesAlive, 1);
  EXPECT_EQ(ReleaseObject(object), kOk);
  EXPECT_EQ(g_probesAlive, 0);

  // Names are case-sensitive. An unknown name still returns kOk, so a caller has to look at the
  // pointer, not the status, to know whether an object was made.
  ASSERT_EQ(CreateObject(&object, "qoprobe"), kOk);
  EXPECT_EQ(object, nullptr);
}

// The twin and the interfaces are skipped for lack of a create function, leaving two records in
// list order. A capacity of 1 cuts the list after the probe, and 5 still gives only two.
TEST_F(RegisteredClassTest, QueryObjectsListsCreatableRecordsUpToCapacity) {
  const struct {
    unsigned short capacity;
    std::vector<ClassInfo*> listed;
  } kCases[] = {
      {0, {}},
      {1, {&g_probeInfo}},
      {2, {&g_probeInfo, &CMsgQueueStl::classInfo}},
      {5, {&g_probeInfo, &CMsgQueueStl::classInfo}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity);
    // One slot more than the capacity, so that data() points to real storage even when the
    // capacity is 0.
    std::vector<ClassInfo*> list(c.capacity + 1u, nullptr);
    // A stale value, so that the case with capacity 0 shows the count is really written.
    unsigned short count = 77;
    ASSERT_EQ(QueryObjects(&count, list.data(), c.capacity), kOk);
    ASSERT_EQ(count, c.listed.size());
    list.resize(count);
    EXPECT_EQ(list, c.listed);
  }
  // Listing has copied the private functions into the public fields of the listed record, while
  // the skipped twin still has none.
  EXPECT_EQ(g_probeInfo.create, &CreateProbe);
  EXPECT_EQ(g_probeInfo.release, &ReleaseProbe);
  EXPECT_EQ(g_probeTwinInfo.create, nullptr);
  EXPECT_EQ(g_probeTwinInfo.release, nullptr);
}

}  // namespace
}  // namespace qo
