// The module's class registry: a list of ClassInfo records built at load.
#ifndef QO_FRAMEWORK_REGISTRY_H_
#define QO_FRAMEWORK_REGISTRY_H_

#include "qo/object.h"

namespace qo {

// FNV-1a over the bytes of text (each byte sign-extended to 32 bits),
// followed by a final avalanche. Classes are looked up by this number only.
ClassId MakeClassId(const char* text);

// Fills record for a class named by its static name, then pushes it onto the
// front of the registry. create and release are null for interfaces.
void RegisterClassInfo(ClassInfo* record, const ClassInfo* parent,
                       CreateFn create, ReleaseFn release);

ClassInfo* RegistryHead();

// Registers the module's own classes, each from the unit that defines it.
// Every module that links the framework defines this function once; the
// framework calls it while the module loads, before any export can run, and
// then pushes the two interface records in front of what it registered.
void RegisterModuleClasses();

// The records of the two interfaces.
extern ClassInfo g_IObjectInfo;
extern ClassInfo g_IMsgQueueInfo;

}  // namespace qo

#endif  // QO_FRAMEWORK_REGISTRY_H_
