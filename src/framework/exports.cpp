// The four functions the module exports to its host. They look classes up
// in the registry and let no exception cross the C boundary.
#include <cstdint>

#include "framework/registry.h"
#include "platform/platform.h"
#include "qo/status.h"

namespace qo {
namespace {

// What SetEnv accepted: the host's record (its address; the record is not
// copied) and the value OnSetEnv returned. qo/object.h promises the host
// that the module keeps both, until a later SetEnv replaces them; nothing in
// the library reads them back, so they are written only.
HostEnv* g_hostEnv = nullptr;
std::int32_t g_hostEnvValue = 0;

// Fills a published field of a listed record. Listings on several threads
// write the same value: atomic stores keep them from racing, and once the
// field holds its value a listing only reads it.
template <typename Fn>
void Publish(Fn* field, Fn value) {
  if (__atomic_load_n(field, __ATOMIC_RELAXED) != value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
  }
}

}  // namespace
}  // namespace qo

using qo::ClassInfo;

extern "C" {

QO_API int CreateObject(qo::IObject** out, const char* className) {
  if (out == nullptr) return qo::kInvalidParam;
  *out = nullptr;
  if (className == nullptr) return qo::kOk;
  const qo::ClassId id = qo::MakeClassId(className);
  for (ClassInfo* c = qo::RegistryHead(); c != nullptr; c = c->next) {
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
  for (ClassInfo* c = qo::RegistryHead(); c != nullptr; c = c->next) {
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

// The host object is the host's own: its table may come from another
// compiler, or from C (qo/qo.h), with no type information of ours before
// it, so a type check of the call has nothing to check against.
__attribute__((no_sanitize("vptr"))) QO_API int SetEnv(qo::HostEnv* env) {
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
