// The module boundary: the base interface of every object the library hands
// out, the class records a host looks classes up by, and the four exported
// functions.
//
// A host either links the library or loads it at run time and resolves the
// exports by their plain names ("CreateObject", "QueryObjects",
// "ReleaseObject", "SetEnv"); the *Fn typedefs below give their types.
//
// Binary rule on Windows, 32-bit and 64-bit: one table for both kinds of
// host. A host compiled by MSVC, clang-cl or clang for *-windows-msvc and one
// compiled by mingw-w64's GCC see the same slots, in the order declared
// below, with the destructor in exactly one slot (slot 2 of IObject: MSVC's
// scalar deleting destructor, see IObject). On 32-bit Windows member
// functions are __thiscall (this in ecx, the callee pops its arguments), the
// default of both compilers there; the exports and the hook are __cdecl with
// plain names; bool comes back in al, int, unsigned and pointers in eax. On
// 64-bit Windows there is one calling convention for all of them (this, then
// the arguments, in rcx, rdx, r8 and r9; results in rax), and the export
// names are plain as well. Elsewhere the table is the Itanium one that every
// C++ compiler of those systems shares.
//
// The headers need no C++ standard library: only <stddef.h> and <stdint.h>
// (and the C runtime's <stdlib.h> or <string.h> where a compiler offers no
// builtin), so that they compile for a host built without one.
#ifndef QO_OBJECT_H_
#define QO_OBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "qo/export.h"

namespace qo {

class IObject;

// Number derived from a class name (see MakeClassId in the library); classes
// are looked up by this number only.
using ClassId = uint32_t;

using CreateFn = IObject* (*)();
using ReleaseFn = void (*)(IObject*);

// One static record per registered class, shared with the host by address.
// The layout is part of the interface.
struct ClassInfo {
  ClassId id;
  const char* name;
  const char* version;       // "001.000.002": three groups of three digits
  CreateFn create;           // published: null until QueryObjects lists it
  ReleaseFn release;         // published: null until QueryObjects lists it
  const ClassInfo* parent;   // interface this class derives from; null at the root
  ClassInfo* next;           // registry chain
  CreateFn createPrivate;    // null for abstract interfaces
  ReleaseFn releasePrivate;  // null for abstract interfaces
};

// The host object handed over through SetEnv. The library calls its ninth
// virtual operation, OnSetEnv, once per accepted SetEnv and keeps the value
// it returns. The first eight entries are the host's own; they have no
// meaning to the library and are never called.
class IHost {
 public:
  virtual void HostOp1() {}
  virtual void HostOp2() {}
  virtual void HostOp3() {}
  virtual void HostOp4() {}
  virtual void HostOp5() {}
  virtual void HostOp6() {}
  virtual void HostOp7() {}
  virtual void HostOp8() {}
  virtual int32_t OnSetEnv() = 0;

 protected:
  ~IHost() = default;  // never destroyed through this interface
};

// The record a host passes to SetEnv. The library keeps the pointer; the
// record must outlive its use.
struct HostEnv {
  IHost* host;
  uint16_t version;  // must be 1
};

static_assert(offsetof(ClassInfo, id) == 0 &&
                  offsetof(ClassInfo, name) == sizeof(void*) &&
                  offsetof(ClassInfo, create) == 3 * sizeof(void*) &&
                  offsetof(ClassInfo, parent) == 5 * sizeof(void*) &&
                  offsetof(ClassInfo, releasePrivate) == 8 * sizeof(void*) &&
                  sizeof(ClassInfo) == 9 * sizeof(void*),
              "ClassInfo layout");
static_assert(offsetof(HostEnv, version) == sizeof(void*) &&
                  sizeof(HostEnv) == 2 * sizeof(void*),
              "HostEnv layout");

// Base interface of every object. Created by CreateObject (or a ClassInfo's
// create function) and destroyed by ReleaseObject, its release function or
// Destroy; an MSVC-ABI host may also delete it (the library's slot frees the
// storage with the library's own allocator).
//
// Slot 2 destroys the object. MSVC gives a virtual destructor one slot, the
// scalar deleting destructor: void* __thiscall (unsigned flags), which
// destroys the object, frees its storage when bit 0 of flags is set and
// returns the object's address. On Windows every host sees that one slot:
// MSVC-ABI compilers declare the virtual destructor (which they lay out so);
// mingw-w64's compilers (GCC, or clang for a *-windows-gnu target), whose
// virtual destructors take two slots, declare the slot as DeletingDestructor
// with the same contract. The destructor is then
// protected: call Destroy (or ReleaseObject) rather than delete.
class IObject {
 public:
  // The record of the object's most derived class.
  virtual const ClassInfo* GetClassInfo() = 0;
#if defined(_MSC_VER)
  virtual ~IObject() {}
#elif defined(_WIN32)
  virtual void* DeletingDestructor(unsigned flags) = 0;
#else
  virtual ~IObject() = default;
#endif
  virtual int Initialize() = 0;
  virtual int Uninitialize() = 0;
  // Code of the object's last operation; 0 after a success.
  virtual int GetErrorCode() = 0;
  // Text of the object's last failure. The pointer refers to the object's own
  // storage and stays valid until the text next changes. Only meaningful to
  // the thread whose call failed, and only while no other thread fails.
  virtual const char* GetErrorText() = 0;

  // Destroys the object and frees its storage, through slot 2.
  void Destroy() {
#if defined(_WIN32) && !defined(_MSC_VER)
    DeletingDestructor(1u);
#else
    delete this;
#endif
  }

#if defined(_WIN32) && !defined(_MSC_VER)
 protected:
  ~IObject() = default;
#endif
};

}  // namespace qo

// For a class that implements IObject: fills slot 2 for mingw-w64's GCC
// (destroys, frees with delete when bit 0 of flags is set, returns the
// address the object had). Expands to nothing for other compilers, whose
// virtual destructor is that slot. The class must be final, so that delete
// on its own type frees what its create function allocated.
#if defined(_WIN32) && !defined(_MSC_VER)
#define QO_OBJECT_DELETING_DESTRUCTOR(Class)           \
  void* DeletingDestructor(unsigned flags) override {  \
    void* const self = this;                           \
    if ((flags & 1u) != 0) {                           \
      delete this;                                     \
    } else {                                           \
      this->~Class();                                  \
    }                                                  \
    return self;                                       \
  }
#else
#define QO_OBJECT_DELETING_DESTRUCTOR(Class)
#endif

extern "C" {

// Creates an object of the class named className and stores it in *out, or
// stores null when no creatable class has that name. Returns 0, or
// kInvalidParam when out is null.
QO_API int CreateObject(qo::IObject** out, const char* className);

// Lists up to capacity creatable classes into list and their number into
// *count. Returns 0, or kInvalidParam when count is null or when list is
// null with a capacity above 0.
QO_API int QueryObjects(unsigned short* count, qo::ClassInfo** list,
                        unsigned short capacity);

// Destroys an object made by CreateObject. Null is ignored. Returns 0.
QO_API int ReleaseObject(qo::IObject* object);

// Hands the host's environment to the library. Returns 0, or -1 when env is
// null, its version is not 1 or its host is null.
QO_API int SetEnv(qo::HostEnv* env);

}  // extern "C"

namespace qo {
using CreateObjectFn = int (*)(IObject**, const char*);
using QueryObjectsFn = int (*)(unsigned short*, ClassInfo**, unsigned short);
using ReleaseObjectFn = int (*)(IObject*);
using SetEnvFn = int (*)(HostEnv*);
}  // namespace qo

#endif  // QO_OBJECT_H_
