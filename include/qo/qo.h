/* The library for a C host: the records, the operation tables of the
 * objects, inline record operations and the four exports, in C99 (and valid
 * C++, for a file that mixes both).
 *
 * The objects the library hands out are C++ objects: a pointer to one points
 * at a pointer to its operation table. This header declares each table as a
 * struct of function pointers, slot by slot, as the compiler the host uses
 * lays it out:
 *
 *   - Linux and the other Itanium C++ ABI systems: IObject's destructor takes
 *     two slots (complete and deleting destructor); a C host never calls
 *     them: it destroys an object with ReleaseObject.
 *   - Windows, 32-bit and 64-bit, whatever the compiler (MSVC, clang-cl,
 *     clang for *-windows-msvc, mingw-w64): one slot, the scalar deleting
 *     destructor void *(unsigned flags).
 *
 * How to call an operation. Every operation takes the object first:
 *
 *     queue->ops->Put(QO_SELF(queue), &msg);
 *
 * or, shorter, the inline helpers below (qo_queue_put(queue, &msg)), which
 * hide the difference that follows. On 32-bit Windows the operations are
 * __thiscall: the object in ecx, the other arguments on the stack, popped by
 * the operation. C has no __thiscall, but __fastcall passes its first
 * argument in ecx and its second in edx, the rest on the stack, popped by
 * the callee: so each slot is declared __fastcall with an unused second
 * argument (edx), and QO_SELF(p) expands to "p, 0" there. Everywhere else
 * QO_SELF(p) is just p. A function of the host's own that the library calls
 * through a table (qo_HostOps) is declared the same way,
 *
 *     int32_t QO_OP OnSetEnv(QO_SELF_PARAM(qo_Host)) {
 *       QO_SELF_PARAM_USED();  ... self ...
 *     }
 *
 * where QO_SELF_PARAM_USED() marks the unused edx argument as used.
 * Results: int, unsigned and pointers in the return register; the two bool
 * operations (IsOpen, IsEmpty) return one byte, read here as unsigned
 * char.
 *
 * Records: qo_CMsg is the 256-byte message record, qo_MsgBlock the heap block
 * an external message shares between its copies. The helpers qo_msg_*
 * (fill, copy, clear) are the same operations, with the same reference
 * counting, as the library runs on its side: a record's copy adds a holder,
 * its clear gives one up, and the last holder runs the block's hook exactly
 * once and frees the block.
 *
 * The heap rule: a block lives on the heap of the library's C runtime: the
 * process's malloc on Linux, msvcrt.dll's on Windows. qo_new_block and the
 * last holder's release allocate and free there. A Windows host built
 * against another runtime (MSVC, clang-cl, UCRT) reaches msvcrt.dll's malloc
 * and free through GetProcAddress (QO_MSG_HEAP_BY_LOOKUP, chosen here as in
 * qo/msg.h), so it must allocate blocks with qo_new_block only.
 *
 * Threads: as in the C++ headers; any thread may call any queue operation
 * once Initialize has returned, except Initialize and Uninitialize. A record
 * that is not shared yet (flags without QO_MSG_SHARED) must not be copied
 * from two threads at once.
 *
 * In a C++ file, include it after qo/object.h or not beside it at all: the
 * exports are then declared once, by the C++ header, with its own types, and
 * this header checks its records against the C++ ones.
 */
#ifndef QO_QO_H_
#define QO_QO_H_

#include <stddef.h>
#include <stdint.h>

#if !defined(_WIN32) || defined(__MINGW32__)
#include <stdlib.h> /* malloc and free; on mingw-w64 also tells of the UCRT */
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "qo/export.h"

#if defined(_WIN32) && !defined(QO_MSG_HEAP_BY_LOOKUP) && \
    !(defined(__MINGW32__) && !defined(_UCRT))
#define QO_MSG_HEAP_BY_LOOKUP 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Calling the operations --------------------------------------------- */

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define QO_OP __fastcall
#define QO_SELF_PARAM(Type) Type *self, void *edx_unused
#define QO_SELF(object) (object), 0
#define QO_SELF_PARAM_USED() ((void)edx_unused)
#else
#define QO_OP
#define QO_SELF_PARAM(Type) Type *self
#define QO_SELF(object) (object)
#define QO_SELF_PARAM_USED() ((void)0)
#endif

#if defined(__cplusplus)
#define QO_C_INLINE inline
#elif defined(_MSC_VER) && !defined(__clang__)
#define QO_C_INLINE static __inline
#else
#define QO_C_INLINE static inline
#endif

/* ---- Status codes and options (the values of qo/status.h and
 * qo/msg_queue.h) ---------------------------------------------------------- */

enum {
  QO_OK = 0,
  QO_FAILED = -1,
  QO_INVALID_PARAM = -3,
  QO_NO_MESSAGE = 100,
  QO_WAIT_TIMED_OUT = 101,
  QO_ALREADY_EXISTS = 102,
  QO_CALL_FAILED = 500,
  QO_CREATE_RESOURCE_FAILED = 504,
  QO_OPTION_READ_ONLY = 518,
  QO_OPTION_UNSUPPORTED = 519,
  QO_QUEUE_FULL = 521,
  QO_SERVER_UNREACHABLE = 530,
  QO_SERVER_LOST = 531,
  QO_SERVER_TIMEOUT = 532,
  QO_SERVER_ERROR = 533,
  QO_SERVER_TRY_AGAIN = 534,
  QO_NOT_A_RECORD = 540
};

/* Integer options travel as 32 bits; text options as NUL-terminated text
 * (set) or a buffer of the size given (read). QO_WAIT_FOREVER as TIMEOUT
 * waits without limit. PUT_TIMEOUT (ms a Put waits for room in a full
 * queue) is answered QO_OPTION_UNSUPPORTED by a library that predates it. */
enum {
  QO_OPT_ID = 0,
  QO_OPT_NAME = 1,
  QO_OPT_PARAM = 2,
  QO_OPT_USERSTR = 3,
  QO_OPT_CONNECTSTR = 4,
  QO_OPT_KIND = 5,
  QO_OPT_AUXSTR = 6,
  QO_OPT_MAX_DEPTH = 7,
  QO_OPT_TIMEOUT = 8,
  QO_OPT_COUNT = 9,
  QO_OPT_INPUT_COUNT = 10,
  QO_OPT_OUTPUT_COUNT = 11,
  QO_OPT_PUT_TIMEOUT = 12
};
#define QO_WAIT_FOREVER 0xFFFFFFFFu

/* ---- Records ------------------------------------------------------------- */

#define QO_MSG_SIZE 256
#define QO_MSG_DATA_SIZE 253
#define QO_MSG_EMPTY 0x00
#define QO_MSG_INLINE 0x65   /* 'e': the bytes are in data */
#define QO_MSG_EXTERNAL 0x66 /* 'f': data starts with a qo_MsgBlock* */
#define QO_MSG_SHARED 0x80   /* flags bit: refs counts the holders */

/* Called once, by whoever gives up the last reference to a block, with the
 * block's hookData and hookCtx; inside a queue on a Get or Clear holding the
 * queue's lock. */
typedef void (*qo_MsgHook)(void *hookData, void *hookCtx);

typedef struct qo_MsgBlock {
  void *hookData;     /* first argument of hook */
  void *reserved;     /* never read or written by the library */
  qo_MsgHook hook;    /* may be null */
  void *hookCtx;      /* second argument of hook */
  int32_t refs;       /* live only while the holders have QO_MSG_SHARED */
} qo_MsgBlock;

typedef struct qo_CMsg {
  uint8_t data[QO_MSG_DATA_SIZE];
  uint8_t extra; /* travels with inline messages, never interpreted */
  uint8_t type;  /* QO_MSG_EMPTY, QO_MSG_INLINE or QO_MSG_EXTERNAL */
  uint8_t flags; /* QO_MSG_SHARED; bits 0-6 travel along uninterpreted */
} qo_CMsg;

/* ---- Objects and their tables -------------------------------------------- */

struct qo_ClassInfo;
typedef struct qo_Object qo_Object;
typedef struct qo_MsgQueue qo_MsgQueue;

/* The IObject slots, in table order; the destructor slots as the ABI has
 * them. Not meant to be called from C: destroy an object with
 * ReleaseObject. */
#if defined(_WIN32)
#define QO_OBJECT_DESTRUCTOR_SLOTS(Type) \
  void *(QO_OP *DeletingDestructor)(QO_SELF_PARAM(Type), unsigned flags);
#else
#define QO_OBJECT_DESTRUCTOR_SLOTS(Type)        \
  void (*CompleteDestructor)(QO_SELF_PARAM(Type)); \
  void (*DeletingDestructor)(QO_SELF_PARAM(Type));
#endif
#define QO_OBJECT_SLOTS(Type)                                         \
  const struct qo_ClassInfo *(QO_OP *GetClassInfo)(QO_SELF_PARAM(Type)); \
  QO_OBJECT_DESTRUCTOR_SLOTS(Type)                                    \
  int (QO_OP *Initialize)(QO_SELF_PARAM(Type));                       \
  int (QO_OP *Uninitialize)(QO_SELF_PARAM(Type));                     \
  int (QO_OP *GetErrorCode)(QO_SELF_PARAM(Type));                     \
  const char *(QO_OP *GetErrorText)(QO_SELF_PARAM(Type));

typedef struct qo_ObjectOps {
  QO_OBJECT_SLOTS(qo_Object)
} qo_ObjectOps;

/* Any object: its table is at least IObject's. */
struct qo_Object {
  const qo_ObjectOps *ops;
};

/* The IMsgQueue table: IObject's slots, then the queue's. The contracts are
 * those of qo/msg_queue.h. */
typedef struct qo_MsgQueueOps {
  QO_OBJECT_SLOTS(qo_MsgQueue)
  int (QO_OP *SetOptions)(QO_SELF_PARAM(qo_MsgQueue), int option, void *value,
                          int size);
  int (QO_OP *GetOptions)(QO_SELF_PARAM(qo_MsgQueue), int option, void *value,
                          int size);
  int (QO_OP *Open)(QO_SELF_PARAM(qo_MsgQueue), int id, const char *name,
                    int param, const char *connectStr);
  int (QO_OP *Close)(QO_SELF_PARAM(qo_MsgQueue));
  int (QO_OP *ReservedOp1)(QO_SELF_PARAM(qo_MsgQueue), int a, int b);
  int (QO_OP *Get)(QO_SELF_PARAM(qo_MsgQueue), qo_CMsg *msg);
  int (QO_OP *ReservedOp2)(QO_SELF_PARAM(qo_MsgQueue), int a, int b, int c);
  int (QO_OP *Put)(QO_SELF_PARAM(qo_MsgQueue), qo_CMsg *msg);
  unsigned char (QO_OP *IsOpen)(QO_SELF_PARAM(qo_MsgQueue));
  unsigned char (QO_OP *IsEmpty)(QO_SELF_PARAM(qo_MsgQueue));
  int (QO_OP *Clear)(QO_SELF_PARAM(qo_MsgQueue));
  unsigned (QO_OP *GetCount)(QO_SELF_PARAM(qo_MsgQueue));
} qo_MsgQueueOps;

/* A queue (CMsgQueueStl, CMsgQueueRedis): what CreateObject made for one of
 * their names. */
struct qo_MsgQueue {
  const qo_MsgQueueOps *ops;
};

typedef qo_Object *(*qo_CreateFn)(void);
typedef void (*qo_ReleaseFn)(qo_Object *object);

/* One static record per class, shared by address. */
typedef struct qo_ClassInfo {
  uint32_t id;
  const char *name;
  const char *version; /* "001.000.002" */
  qo_CreateFn create;
  qo_ReleaseFn release;
  const struct qo_ClassInfo *parent;
  struct qo_ClassInfo *next;
  qo_CreateFn createPrivate;
  qo_ReleaseFn releasePrivate;
} qo_ClassInfo;

/* The host object handed over through SetEnv: a table of nine slots, of
 * which the library calls only the ninth, OnSetEnv, once per accepted
 * SetEnv. A C host fills the table with its own functions, declared with
 * QO_OP and QO_SELF_PARAM(qo_Host) like the slots below. Such a table has
 * no C++ type information around it; the library never asks for any. */
typedef struct qo_Host qo_Host;
typedef void (QO_OP *qo_HostOp)(QO_SELF_PARAM(qo_Host));
typedef struct qo_HostOps {
  qo_HostOp hostOps[8]; /* the host's own; never called by the library */
  int32_t (QO_OP *OnSetEnv)(QO_SELF_PARAM(qo_Host));
} qo_HostOps;
struct qo_Host {
  const qo_HostOps *ops;
};

/* The record SetEnv takes; the library keeps the pointer. */
typedef struct qo_HostEnv {
  qo_Host *host;
  uint16_t version; /* must be 1 */
} qo_HostEnv;

/* ---- The exports ---------------------------------------------------------
 * CreateObject stores an object of className in *out (null when no creatable
 * class has that name) and returns 0, or QO_INVALID_PARAM for a null out.
 * QueryObjects lists up to capacity classes. ReleaseObject destroys an
 * object (null is ignored). SetEnv hands the host's record over (-1 when it
 * is refused). */
typedef int (*qo_CreateObjectFn)(qo_Object **out, const char *className);
typedef int (*qo_QueryObjectsFn)(unsigned short *count, qo_ClassInfo **list,
                                 unsigned short capacity);
typedef int (*qo_ReleaseObjectFn)(qo_Object *object);
typedef int (*qo_SetEnvFn)(qo_HostEnv *env);

#if !defined(__cplusplus) || !defined(QO_OBJECT_H_)
#define QO_C_EXPORTS_DECLARED 1
QO_API int CreateObject(qo_Object **out, const char *className);
QO_API int QueryObjects(unsigned short *count, qo_ClassInfo **list,
                        unsigned short capacity);
QO_API int ReleaseObject(qo_Object *object);
QO_API int SetEnv(qo_HostEnv *env);
#endif

/* ---- The queue's operations, one helper each ------------------------------ */

QO_C_INLINE qo_Object *qo_queue_object(qo_MsgQueue *q) {
  return (qo_Object *)(void *)q;
}
QO_C_INLINE int qo_queue_initialize(qo_MsgQueue *q) {
  return q->ops->Initialize(QO_SELF(q));
}
QO_C_INLINE int qo_queue_uninitialize(qo_MsgQueue *q) {
  return q->ops->Uninitialize(QO_SELF(q));
}
QO_C_INLINE int qo_queue_error_code(qo_MsgQueue *q) {
  return q->ops->GetErrorCode(QO_SELF(q));
}
QO_C_INLINE const char *qo_queue_error_text(qo_MsgQueue *q) {
  return q->ops->GetErrorText(QO_SELF(q));
}
QO_C_INLINE const qo_ClassInfo *qo_queue_class(qo_MsgQueue *q) {
  return q->ops->GetClassInfo(QO_SELF(q));
}
QO_C_INLINE int qo_queue_open(qo_MsgQueue *q, int id, const char *name,
                              int param, const char *connectStr) {
  return q->ops->Open(QO_SELF(q), id, name, param, connectStr);
}
QO_C_INLINE int qo_queue_close(qo_MsgQueue *q) {
  return q->ops->Close(QO_SELF(q));
}
QO_C_INLINE int qo_queue_get(qo_MsgQueue *q, qo_CMsg *msg) {
  return q->ops->Get(QO_SELF(q), msg);
}
QO_C_INLINE int qo_queue_put(qo_MsgQueue *q, qo_CMsg *msg) {
  return q->ops->Put(QO_SELF(q), msg);
}
QO_C_INLINE int qo_queue_is_open(qo_MsgQueue *q) {
  return q->ops->IsOpen(QO_SELF(q)) != 0;
}
QO_C_INLINE int qo_queue_is_empty(qo_MsgQueue *q) {
  return q->ops->IsEmpty(QO_SELF(q)) != 0;
}
QO_C_INLINE int qo_queue_clear(qo_MsgQueue *q) {
  return q->ops->Clear(QO_SELF(q));
}
QO_C_INLINE unsigned qo_queue_count(qo_MsgQueue *q) {
  return q->ops->GetCount(QO_SELF(q));
}
/* A 32-bit integer option. */
QO_C_INLINE int qo_queue_set_int(qo_MsgQueue *q, int option, uint32_t value) {
  return q->ops->SetOptions(QO_SELF(q), option, &value, (int)sizeof value);
}
QO_C_INLINE int qo_queue_get_int(qo_MsgQueue *q, int option, uint32_t *value) {
  return q->ops->GetOptions(QO_SELF(q), option, value, (int)sizeof *value);
}
/* A text option: set from a NUL-terminated text (copied), read into a
 * buffer of size bytes (cut to fit, always NUL-terminated). */
QO_C_INLINE int qo_queue_set_text(qo_MsgQueue *q, int option,
                                  const char *text) {
  return q->ops->SetOptions(QO_SELF(q), option, (void *)(uintptr_t)text, 0);
}
QO_C_INLINE int qo_queue_get_text(qo_MsgQueue *q, int option, char *buffer,
                                  int size) {
  return q->ops->GetOptions(QO_SELF(q), option, buffer, size);
}

/* ---- Record operations ----------------------------------------------------
 * The same as those of qo/msg.h, which the library runs. */

#if defined(QO_MSG_HEAP_BY_LOOKUP)
/* Declared as the Windows headers declare them, so that either may come
 * first. msvcrt.dll is loaded while the library is: it imports it. */
struct HINSTANCE__;
typedef intptr_t(__stdcall *qo_FarProc)();
__declspec(dllimport) struct HINSTANCE__ *__stdcall GetModuleHandleA(
    const char *name);
__declspec(dllimport) qo_FarProc __stdcall GetProcAddress(
    struct HINSTANCE__ *module, const char *name);

QO_C_INLINE qo_FarProc qo_msvcrt_function_(const char *name) {
  struct HINSTANCE__ *crt = GetModuleHandleA("msvcrt.dll");
  return crt != 0 ? GetProcAddress(crt, name) : 0;
}
QO_C_INLINE void *qo_crt_allocate_(size_t size) {
  typedef void *(__cdecl * Malloc)(size_t);
  Malloc fn = (Malloc)(void (*)(void))qo_msvcrt_function_("malloc");
  return fn != 0 ? fn(size) : 0;
}
QO_C_INLINE void qo_crt_free_(void *block) {
  typedef void(__cdecl * Free)(void *);
  Free fn = (Free)(void (*)(void))qo_msvcrt_function_("free");
  if (fn != 0) fn(block);
}
#else
QO_C_INLINE void *qo_crt_allocate_(size_t size) { return malloc(size); }
QO_C_INLINE void qo_crt_free_(void *block) { free(block); }
#endif

/* Returns the value before the addition; a full barrier. */
#if defined(_MSC_VER) && !defined(__clang__)
QO_C_INLINE int32_t qo_atomic_add_(int32_t *target, int32_t value) {
  return (int32_t)_InterlockedExchangeAdd((volatile long *)target, value);
}
QO_C_INLINE void qo_atomic_store_relaxed_(int32_t *target, int32_t value) {
  *(volatile int32_t *)target = value;
}
#else
QO_C_INLINE int32_t qo_atomic_add_(int32_t *target, int32_t value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
QO_C_INLINE void qo_atomic_store_relaxed_(int32_t *target, int32_t value) {
  __atomic_store_n(target, value, __ATOMIC_RELAXED);
}
#endif

/* Byte copies without the C runtime's memcpy, for hosts built without one. */
QO_C_INLINE void qo_copy_bytes_(void *to, const void *from, size_t size) {
  unsigned char *d = (unsigned char *)to;
  const unsigned char *s = (const unsigned char *)from;
  size_t i;
  for (i = 0; i < size; ++i) d[i] = s[i];
}

/* Allocates a block on the library's heap, refs 0; null when memory runs
 * out. */
QO_C_INLINE qo_MsgBlock *qo_new_block(qo_MsgHook hook, void *hookData,
                                      void *hookCtx) {
  qo_MsgBlock *block = (qo_MsgBlock *)qo_crt_allocate_(sizeof(qo_MsgBlock));
  if (block != 0) {
    block->hookData = hookData;
    block->reserved = 0;
    block->hook = hook;
    block->hookCtx = hookCtx;
    block->refs = 0;
  }
  return block;
}

/* Gives back a block no record holds yet, without running its hook. */
QO_C_INLINE void qo_free_block(qo_MsgBlock *block) {
  if (block != 0) qo_crt_free_(block);
}

/* The block address an external record holds. */
QO_C_INLINE qo_MsgBlock *qo_msg_block(const qo_CMsg *msg) {
  qo_MsgBlock *block;
  qo_copy_bytes_(&block, msg->data, sizeof block);
  return block;
}
QO_C_INLINE void qo_msg_set_block_(qo_CMsg *msg, qo_MsgBlock *block) {
  qo_copy_bytes_(msg->data, &block, sizeof block);
}

/* An empty record (all 256 bytes zero). */
QO_C_INLINE void qo_msg_init(qo_CMsg *msg) {
  unsigned char *d = (unsigned char *)msg;
  size_t i;
  for (i = 0; i < sizeof *msg; ++i) d[i] = 0;
}

/* Gives up n references held through msg. Returns 1 when other holders still
 * hold the block (the record is unchanged), 0 when the record no longer
 * holds a message. The last holder empties the record, then runs the hook
 * (once) and frees the block. */
QO_C_INLINE int qo_msg_release(qo_CMsg *msg, int n) {
  if (msg->type == QO_MSG_EXTERNAL) {
    qo_MsgBlock *block = qo_msg_block(msg);
    if ((msg->flags & QO_MSG_SHARED) != 0 &&
        qo_atomic_add_(&block->refs, -n) != n) {
      return 1;
    }
    qo_msg_set_block_(msg, 0);
    msg->type = QO_MSG_EMPTY;
    if (block != 0) {
      if (block->hook != 0) block->hook(block->hookData, block->hookCtx);
      qo_crt_free_(block);
    }
    return 0;
  }
  if (msg->type == QO_MSG_INLINE) msg->type = QO_MSG_EMPTY;
  return 0;
}

/* Drops the record's content; an external record gives up its reference.
 * Returns 0, or -1 when the record holds no valid message. flags keeps
 * QO_MSG_SHARED. */
QO_C_INLINE int qo_msg_clear(qo_CMsg *msg) {
  if (msg->type == QO_MSG_EXTERNAL) {
    /* Other holders remain: the address stays. */
    if (qo_msg_release(msg, 1) != 0) msg->type = QO_MSG_EMPTY;
    return 0;
  }
  if (msg->type != QO_MSG_INLINE) return -1;
  msg->type = QO_MSG_EMPTY;
  return 0;
}

/* Makes target a copy of msg: cleared first, then all 256 bytes of an inline
 * record, or the block, type and flags of an external one, which then has
 * one holder more (msg becomes shared). Returns 0, or -1 when msg holds no
 * valid message or target is null. Copying onto itself does nothing. */
QO_C_INLINE int qo_msg_copy(qo_CMsg *msg, qo_CMsg *target) {
  qo_MsgBlock *block;
  if (target == msg) return 0;
  if (target == 0 ||
      (msg->type != QO_MSG_INLINE && msg->type != QO_MSG_EXTERNAL)) {
    return -1;
  }
  qo_msg_clear(target);
  if (msg->type == QO_MSG_INLINE) {
    *target = *msg;
    return 0;
  }
  block = qo_msg_block(msg);
  if ((msg->flags & QO_MSG_SHARED) != 0) {
    qo_atomic_add_(&block->refs, 1);
  } else {
    /* Only the single holder can be here: nobody reads refs yet. */
    qo_atomic_store_relaxed_(&block->refs, 2);
    msg->flags = (uint8_t)(msg->flags | QO_MSG_SHARED);
  }
  qo_msg_set_block_(target, block);
  target->type = msg->type;
  target->flags = msg->flags;
  return 0;
}

/* Makes msg an inline message holding the first size bytes of bytes (at
 * most QO_MSG_DATA_SIZE). msg must not hold an external message. */
QO_C_INLINE void qo_msg_set_inline(qo_CMsg *msg, const void *bytes,
                                   size_t size) {
  if (size > QO_MSG_DATA_SIZE) size = QO_MSG_DATA_SIZE;
  qo_copy_bytes_(msg->data, bytes, size);
  msg->type = QO_MSG_INLINE;
}

/* Makes msg the single holder of block. msg must not hold an external
 * message. */
QO_C_INLINE void qo_msg_set_external(qo_CMsg *msg, qo_MsgBlock *block) {
  qo_msg_set_block_(msg, block);
  msg->type = QO_MSG_EXTERNAL;
  msg->flags = (uint8_t)(msg->flags & ~QO_MSG_SHARED);
}

/* ---- Layout checks ------------------------------------------------------- */

#define QO_C_CHECK_JOIN2_(a, b) a##b
#define QO_C_CHECK_JOIN_(a, b) QO_C_CHECK_JOIN2_(a, b)
#define QO_C_CHECK(condition, name) \
  typedef char QO_C_CHECK_JOIN_(qo_layout_check_, name)[(condition) ? 1 : -1]

QO_C_CHECK(sizeof(qo_CMsg) == QO_MSG_SIZE, msg_size);
QO_C_CHECK(offsetof(qo_CMsg, extra) == 253 && offsetof(qo_CMsg, type) == 254 &&
               offsetof(qo_CMsg, flags) == 255,
           msg_trailer);
QO_C_CHECK(offsetof(qo_MsgBlock, hook) == 2 * sizeof(void *) &&
               offsetof(qo_MsgBlock, refs) == 4 * sizeof(void *) &&
               sizeof(qo_MsgBlock) == 5 * sizeof(void *),
           block_layout);
QO_C_CHECK(offsetof(qo_ClassInfo, name) == sizeof(void *) &&
               offsetof(qo_ClassInfo, releasePrivate) == 8 * sizeof(void *) &&
               sizeof(qo_ClassInfo) == 9 * sizeof(void *),
           class_info_layout);
QO_C_CHECK(offsetof(qo_HostEnv, version) == sizeof(void *) &&
               sizeof(qo_HostEnv) == 2 * sizeof(void *),
           host_env_layout);
#if defined(_WIN32)
QO_C_CHECK(sizeof(qo_ObjectOps) == 6 * sizeof(void *), object_slots);
QO_C_CHECK(offsetof(qo_MsgQueueOps, GetCount) == 17 * sizeof(void *),
           queue_slots);
#else
QO_C_CHECK(sizeof(qo_ObjectOps) == 7 * sizeof(void *), object_slots);
QO_C_CHECK(offsetof(qo_MsgQueueOps, GetCount) == 18 * sizeof(void *),
           queue_slots);
#endif
QO_C_CHECK(offsetof(qo_HostOps, OnSetEnv) == 8 * sizeof(void *), host_slots);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* In C++ after the C++ headers: the records are theirs, byte for byte. */
#if defined(__cplusplus) && defined(QO_MSG_H_)
static_assert(sizeof(qo_CMsg) == sizeof(qo::CMsg) &&
                  offsetof(qo_CMsg, type) == offsetof(qo::CMsg, type) &&
                  offsetof(qo_CMsg, flags) == offsetof(qo::CMsg, flags),
              "qo_CMsg is qo::CMsg");
static_assert(sizeof(qo_MsgBlock) == sizeof(qo::MsgBlock) &&
                  offsetof(qo_MsgBlock, hook) == offsetof(qo::MsgBlock, hook) &&
                  offsetof(qo_MsgBlock, hookCtx) ==
                      offsetof(qo::MsgBlock, hookCtx) &&
                  offsetof(qo_MsgBlock, refs) == offsetof(qo::MsgBlock, refs),
              "qo_MsgBlock is qo::MsgBlock");
static_assert(QO_MSG_INLINE == qo::kMsgInline &&
                  QO_MSG_EXTERNAL == qo::kMsgExternal &&
                  QO_MSG_SHARED == qo::kMsgShared,
              "record types and flags");
#endif
#if defined(__cplusplus) && defined(QO_OBJECT_H_)
static_assert(sizeof(qo_ClassInfo) == sizeof(qo::ClassInfo) &&
                  offsetof(qo_ClassInfo, create) ==
                      offsetof(qo::ClassInfo, create) &&
                  offsetof(qo_ClassInfo, next) == offsetof(qo::ClassInfo, next),
              "qo_ClassInfo is qo::ClassInfo");
static_assert(sizeof(qo_HostEnv) == sizeof(qo::HostEnv) &&
                  offsetof(qo_HostEnv, version) ==
                      offsetof(qo::HostEnv, version),
              "qo_HostEnv is qo::HostEnv");
#endif
#if defined(__cplusplus) && defined(QO_STATUS_H_)
static_assert(QO_OK == qo::kOk && QO_FAILED == qo::kFailed &&
                  QO_INVALID_PARAM == qo::kInvalidParam &&
                  QO_NO_MESSAGE == qo::kNoMessage &&
                  QO_CALL_FAILED == qo::kCallFailed &&
                  QO_OPTION_READ_ONLY == qo::kOptionReadOnly &&
                  QO_OPTION_UNSUPPORTED == qo::kOptionUnsupported &&
                  QO_QUEUE_FULL == qo::kQueueFull &&
                  QO_SERVER_UNREACHABLE == qo::kServerUnreachable &&
                  QO_SERVER_TRY_AGAIN == qo::kServerTryAgain &&
                  QO_NOT_A_RECORD == qo::kNotARecord,
              "status codes");
#endif
#if defined(__cplusplus) && defined(QO_MSG_QUEUE_H_)
static_assert(QO_OPT_ID == qo::OPT_MSGQUEUE_ID &&
                  QO_OPT_NAME == qo::OPT_MSGQUEUE_NAME &&
                  QO_OPT_KIND == qo::OPT_MSGQUEUE_KIND &&
                  QO_OPT_MAX_DEPTH == qo::OPT_MSGQUEUE_MAX_DEPTH &&
                  QO_OPT_TIMEOUT == qo::OPT_MSGQUEUE_TIMEOUT &&
                  QO_OPT_COUNT == qo::OPT_MSGQUEUE_COUNT &&
                  QO_OPT_OUTPUT_COUNT == qo::OPT_MSGQUEUE_OUTPUT_COUNT,
              "option numbers");
#endif

#endif /* QO_QO_H_ */
