// The module's class registry: the list every class record is pushed onto.
#include "framework/registry.h"

#include <cstdint>

namespace qo {

namespace {

// Constant initialised: empty before any unit's dynamic initialisation runs.
ClassInfo* g_registryHead = nullptr;

}  // namespace

ClassId MakeClassId(const char* text) {
  std::uint32_t h = 0x811C9DC5u;
  for (const char* p = text; *p != '\0'; ++p) {
    // The byte is sign-extended: 0xFF enters as 0xFFFFFFFF.
    const auto b = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<signed char>(*p)));
    h = (h ^ b) * 0x01000193u;
  }
  h += h << 13;
  h ^= h >> 7;
  h += h << 3;
  h ^= h >> 17;
  h += h << 5;
  return h;
}

void RegisterClassInfo(ClassInfo* record, const ClassInfo* parent,
                       CreateFn create, ReleaseFn release) {
  record->id = MakeClassId(record->name);
  record->create = nullptr;
  record->release = nullptr;
  record->parent = parent;
  record->createPrivate = create;
  record->releasePrivate = release;
  record->next = g_registryHead;
  g_registryHead = record;
}

ClassInfo* RegistryHead() { return g_registryHead; }

const ClassInfo* IObject::GetClassInfo() { return &g_IObjectInfo; }

}  // namespace qo
