// The smallest host that loads the library at run time: it needs the
// headers and nothing else (no import library, no static library). It loads
// the library by its documented file name, resolves the exports by name,
// creates a queue and moves one message through it.
//
//   qo_runtime_load [DIRECTORY]
//
// Without DIRECTORY the system's search path is used (LD_LIBRARY_PATH and
// the installed places on Linux; the program's own directory first on
// Windows). Exits 0 when the message came back intact.
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "qo/msg_queue.h"
#include "qo/object.h"
#include "qo/status.h"
#include "qo/version.h"

namespace {

#if defined(_WIN32)
void* Load(const char* path) { return LoadLibraryA(path); }
void* Find(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void Unload(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
std::string LastError() { return "error " + std::to_string(GetLastError()); }
#else
void* Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(void* library, const char* name) { return dlsym(library, name); }
void Unload(void* library) { dlclose(library); }
std::string LastError() {
  const char* why = dlerror();
  return why != nullptr ? why : "unknown error";
}
#endif

// A resolved export as the function type qo/object.h gives for it.
template <class Fn>
Fn Resolve(void* library, const char* name) {
  Fn fn = nullptr;
  void* address = Find(library, name);
  std::memcpy(&fn, &address, sizeof fn);  // object to function pointer
  return fn;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = QO_MSGQUEUESTL_LIBRARY_FILE;
  if (argc > 1) path = std::string(argv[1]) + "/" + path;

  void* library = Load(path.c_str());
  if (library == nullptr) {
    std::printf("cannot load %s: %s\n", path.c_str(), LastError().c_str());
    return 1;
  }
  auto createObject = Resolve<qo::CreateObjectFn>(library, "CreateObject");
  auto releaseObject = Resolve<qo::ReleaseObjectFn>(library, "ReleaseObject");
  if (createObject == nullptr || releaseObject == nullptr) {
    std::printf("%s lacks CreateObject or ReleaseObject\n", path.c_str());
    Unload(library);
    return 1;
  }

  int status = 1;
  qo::IObject* object = nullptr;
  if (createObject(&object, "CMsgQueueStl") == qo::kOk && object != nullptr) {
    auto* queue = static_cast<qo::IMsgQueue*>(object);
    qo::CMsg sent{};
    sent.SetInline("one message", 12);
    qo::CMsg got{};
    if (queue->Initialize() == qo::kOk && queue->Open(1, "runtime", 0, nullptr) == qo::kOk &&
        queue->Put(&sent) == qo::kOk && queue->Get(&got) == qo::kOk &&
        got.type == qo::kMsgInline &&
        std::strcmp(reinterpret_cast<char*>(got.data), "one message") == 0) {
      std::printf("loaded %s (%s %s), moved \"%s\"\n", path.c_str(),
                  object->GetClassInfo()->name, object->GetClassInfo()->version,
                  reinterpret_cast<char*>(got.data));
      status = 0;
    } else {
      std::printf("FAILED: code %d: %s\n", object->GetErrorCode(), object->GetErrorText());
    }
    // Inline records own nothing, so neither needs a Clear.
    queue->Close();
    queue->Uninitialize();
    releaseObject(object);
  } else {
    std::printf("FAILED: no CMsgQueueStl in %s\n", path.c_str());
  }
  Unload(library);
  return status;
}
