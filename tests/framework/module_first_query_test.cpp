// The published functions of a record before and at its first listing. The
// fields keep their values for the life of the process, so this runs in an
// executable of its own, with this single test.
#include <gtest/gtest.h>

#include "qo/object.h"
#include "qo/status.h"

namespace qo {
namespace {

TEST(FirstQueryObjectsTest, CapacityZeroListsAndPublishesNothing) {
  IObject* object = nullptr;
  ASSERT_EQ(CreateObject(&object, "CMsgQueueStl"), kOk);
  ASSERT_NE(object, nullptr);
  const ClassInfo* record = object->GetClassInfo();
  EXPECT_EQ(ReleaseObject(object), kOk);
  // Creating an object publishes nothing.
  EXPECT_EQ(record->create, nullptr);
  EXPECT_EQ(record->release, nullptr);

  ClassInfo* const untouched = reinterpret_cast<ClassInfo*>(0x5A5A5A50);
  ClassInfo* list[2] = {untouched, untouched};
  unsigned short count = 77;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(QueryObjects(&count, list, 0), kOk);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list[0], untouched);
    EXPECT_EQ(record->create, nullptr);
    EXPECT_EQ(record->release, nullptr);
  }

  ASSERT_EQ(QueryObjects(&count, list, 1), kOk);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0], record);
  EXPECT_EQ(list[1], untouched);
  EXPECT_EQ(record->create, record->createPrivate);
  EXPECT_EQ(record->release, record->releasePrivate);
  EXPECT_NE(record->create, nullptr);

  // A later empty listing leaves the published fields as they are.
  ASSERT_EQ(QueryObjects(&count, list, 0), kOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(record->create, record->createPrivate);
  EXPECT_EQ(record->release, record->releasePrivate);
}

}  // namespace
}  // namespace qo
