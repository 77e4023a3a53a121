// The module boundary: the four exports, the registry they consult, and what
// happens at load and unload.
#include <cstdint>

#include "framework/registry.h"
#include "platform/platform.h"
#include "qo/status.h"

namespace qo {

ClassInfo g_IObjectInfo = {0, "IObject", "000.000.000", nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr};
ClassInfo g_IMsgQueueInfo = {0, "IMsgQueue", "001.000.000", nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr};

namespace {

ClassInfo* g_registryHead = nullptr;

// What SetEnv accepted. Kept for the host's sake; the library does not read
// them back.
HostEnv* g_hostEnv = nullptr;
std::int32_t g_hostEnvValue = 0;

volatile std::int32_t g_symbolUsers = 0;

// Fills a published field of a listed record. Listings on several threads
// write the same value: atomic stores keep them from racing, and once the
// field holds its value a listing only reads it.
template <typename Fn>
void Publish(Fn* field, Fn value) {
  if (__atomic_load_n(field, __ATOMIC_RELAXED) != value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
  }
}

// Builds the registry and starts the debug-symbol service when the module is
// loaded; ends the service when it is unloaded. The module's classes come
// first, so that the two interfaces, pushed in front of them, lead the list.
// The records are constant initialised, so this does not depend on the order
// in which the toolchain initialises the module's translation units.
struct ModuleLifetime {
  ModuleLifetime() {
    RegisterModuleClasses();
    RegisterClassInfo(&g_IObjectInfo, nullptr, nullptr, nullptr);
    RegisterClassInfo(&g_IMsgQueueInfo, &g_IObjectInfo, nullptr, nullptr);
    if (platform::AtomicIncrement(&g_symbolUsers) == 1) {
      platform::SymbolsInitialize();
    }
  }
  ~ModuleLifetime() {
    if (platform::AtomicDecrement(&g_symbolUsers) == 0) {
      platform::SymbolsCleanup();
    }
  }
};

ModuleLifetime g_module;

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

using qo::ClassInfo;

extern "C" {

QO_API int CreateObject(qo::IObject** out, const char* className) {
  if (out == nullptr) return qo::kInvalidParam;
  *out = nullptr;
  if (className == nullptr) return qo::kOk;
  const qo::ClassId id = qo::MakeClassId(className);
  for (ClassInfo* c = qo::g_registryHead; c != nullptr; c = c->next) {
    if (c->id == id && c->createPrivate != nullptr) {
      *out = c->createPrivate();
      break;
    }
  }
  return qo::kOk;
}

QO_API int QueryObjects(unsigned short* count, ClassInfo** list,
                        unsigned short capacity) {
  if (count == nullptr || (list == nullptr && capacity > 0)) {
    return qo::kInvalidParam;
  }
  *count = 0;
  for (ClassInfo* c = qo::g_registryHead; c != nullptr; c = c->next) {
    if (*count >= capacity) break;
    if (c->createPrivate == nullptr) continue;
    qo::Publish(&c->create, c->createPrivate);
    qo::Publish(&c->release, c->releasePrivate);
    list[(*count)++] = c;
  }
  return qo::kOk;
}

QO_API int ReleaseObject(qo::IObject* object) {
  // Through slot 2, the one an MSVC host's delete calls as well.
  if (object != nullptr) object->Destroy();
  return qo::kOk;
}

QO_API int SetEnv(qo::HostEnv* env) {
  if (env == nullptr || env->version != 1 || env->host == nullptr) {
    return qo::kFailed;
  }
  qo::g_hostEnv = env;
  try {
    qo::g_hostEnvValue = env->host->OnSetEnv();
  } catch (...) {
    qo::platform::RethrowIfThreadEnds();
    // Nothing may cross the C boundary; the host's own failure is its
    // business.
    return qo::kFailed;
  }
  return qo::kOk;
}

}  // extern "C"
