// What happens when the module is loaded and unloaded: the registry is
// built and the debug-symbol service started, then ended.
#include <cstdint>

#include "framework/registry.h"
#include "platform/platform.h"

namespace qo {

// The records of the two interfaces, beside the code that registers them.
// The registry refers to them (IObject::GetClassInfo), which also brings
// this unit, and so the registration at load, into a static link.
ClassInfo g_IObjectInfo = {0, "IObject", "000.000.000", nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr};
ClassInfo g_IMsgQueueInfo = {0, "IMsgQueue", "001.000.000", nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr};

namespace {

volatile std::int32_t g_symbolUsers = 0;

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
}  // namespace qo
