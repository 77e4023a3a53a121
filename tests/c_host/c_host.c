/* A host written in C99 on qo/qo.h alone: it links the library's four
 * exports and drives a CMsgQueueStl through the operation tables the header
 * declares, with the header's record operations. Built by the project's C
 * compiler (Linux, mingw-w64) and by clang for the MSVC ABI without a C
 * runtime, so it uses nothing of one: its output goes through
 * c_host_write, which each build supplies. Each failed check prints a
 * line; the last line gives the counts, and the result is the number of
 * failed checks. */
#include "c_host.h"

#include "qo/qo.h"

/* Check alone changes these two counters, so a check made through CheckCode or CheckText is also
   counted once. c_host_main runs the groups of checks on one queue and returns g_failed, which the
   entry points turn into an exit status of 0 or 1. */
static int g_passed;
static int g_failed;

static size_t TextLength(const char *text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

/* A null text equals only another null. The loop stops at the first difference or at the end of a,
   and the last comparison decides: for "ab" and "abc" it compares the terminator with 'c' and
   gives 0. */
static int SameText(const char *a, const char *b) {
  if (a == 0 || b == 0) return a == b;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

static void WriteNumber(long value) {
  char digits[24];
  int at = (int)sizeof digits - 1;
  /* The sign is taken off in unsigned arithmetic, since negating the lowest long would overflow a
     signed one. */
  unsigned long rest = value < 0 ? 0ul - (unsigned long)value
                                 : (unsigned long)value;
  digits[at] = '\0';
  /* Digits are stored backwards from the end of the buffer: 42 puts '2' at index 22, then '4' at
     21, and the text starts there. The body runs before the test, so that 0 still gives one digit. */
  do {
    digits[--at] = (char)('0' + rest % 10u);
    rest /= 10u;
  } while (rest != 0);
  if (value < 0) digits[--at] = '-';
  c_host_write(digits + at);
}

/* Returns the condition it was given, so that a caller can add details to a failure or stop before
   it uses a null pointer. */
static int Check(int holds, const char *what) {
  if (holds) {
    ++g_passed;
  } else {
    ++g_failed;
    c_host_write("FAILED: ");
    c_host_write(what);
    c_host_write("\n");
  }
  return holds;
}

static void CheckCode(long got, long expected, const char *what) {
  if (Check(got == expected, what)) return;
  c_host_write("  got ");
  WriteNumber(got);
  c_host_write(", expected ");
  WriteNumber(expected);
  c_host_write("\n");
}

static void CheckText(const char *got, const char *expected,
                      const char *what) {
  /* Only got may be null when the texts differ: it is printed as "(null)", while expected goes to
     c_host_write as it is. */
  if (Check(SameText(got, expected), what)) return;
  c_host_write("  got \"");
  c_host_write(got != 0 ? got : "(null)");
  c_host_write("\", expected \"");
  c_host_write(expected);
  c_host_write("\"\n");
}

/* ---- A release hook that counts its runs ---------------------------------- */

typedef struct HookCount {
  int runs;
  void *lastCtx;
} HookCount;

/* The second argument of qo_new_block arrives here as hookData and the third as hookCtx. The
   context is kept so that CheckExternal can compare its address. */
static void CountHook(void *hookData, void *hookCtx) {
  HookCount *count = (HookCount *)hookData;
  ++count->runs;
  count->lastCtx = hookCtx;
}

/* ---- The host object SetEnv takes ------------------------------------------ */

typedef struct CHost {
  qo_Host base; /* first: the library sees a qo_Host */
  int calls;
  qo_Host *seenSelf;
} CHost;

/* Fills the eight slots before OnSetEnv and counts nothing: a library that called one of them in
   place of OnSetEnv would leave calls at 0 and fail the check. */
static void QO_OP HostOpUnused(QO_SELF_PARAM(qo_Host)) {
  QO_SELF_PARAM_USED();
  (void)self;
}

/* Called by the library as a C++ member function: the object arrives where
 * the ABI puts "this" (ecx on 32-bit Windows). */
static int32_t QO_OP HostOnSetEnv(QO_SELF_PARAM(qo_Host)) {
  CHost *host = (CHost *)(void *)self;
  QO_SELF_PARAM_USED();
  ++host->calls;
  host->seenSelf = self;
  /* A value unlike QO_OK: CheckSetEnv still expects QO_OK from SetEnv, so the host's result must
     not come through as SetEnv's own. */
  return 42;
}

static const qo_HostOps kHostOps = {
    {HostOpUnused, HostOpUnused, HostOpUnused, HostOpUnused, HostOpUnused,
     HostOpUnused, HostOpUnused, HostOpUnused},
    HostOnSetEnv};

/* ---- The checks -------------------------------------------------------------- */

static void CheckClasses(void) {
  qo_ClassInfo *list[8];
  unsigned short count = 0;
  unsigned short i;
  int found = 0;
  /* Starts as a non-null pointer, never followed, so that the null found after the failed
     CreateObject must have been written by the library. */
  qo_Object *none = (qo_Object *)&count;
  CheckCode(QueryObjects(&count, list, 8), QO_OK, "QueryObjects");
  /* Bounded by the array as well as by count, so that a count above 8 does not lead past the list. */
  for (i = 0; i < count && i < 8; ++i) {
    if (SameText(list[i]->name, "CMsgQueueStl")) {
      found = 1;
      Check(list[i]->create != 0 && list[i]->release != 0,
            "the listed class has its create and release functions");
    }
  }
  Check(found, "QueryObjects lists CMsgQueueStl");
  CheckCode(CreateObject(&none, "NoSuchClass"), QO_OK,
            "CreateObject of an unknown class");
  Check(none == 0, "an unknown class makes no object");
  CheckCode(CreateObject(0, "CMsgQueueStl"), QO_INVALID_PARAM,
            "CreateObject without a place for the object");
}

static void CheckSetEnv(void) {
  CHost host;
  qo_HostEnv env;
  host.base.ops = &kHostOps;
  host.calls = 0;
  host.seenSelf = 0;
  env.host = &host.base;
  env.version = 2;
  CheckCode(SetEnv(&env), QO_FAILED, "SetEnv refuses version 2");
  CheckCode(host.calls, 0, "a refused SetEnv calls no operation");
  /* The same host is used again with calls still 0 after the refusal, so the count of 1 below
     belongs to this call alone. */
  env.version = 1;
  CheckCode(SetEnv(&env), QO_OK, "SetEnv");
  CheckCode(host.calls, 1, "SetEnv calls OnSetEnv once");
  Check(host.seenSelf == &host.base, "OnSetEnv receives the host object");
}

/* Options and the error text of a refusal. */
static void CheckOptions(qo_MsgQueue *q) {
  char text[64];
  uint32_t value = 0;
  CheckCode(qo_queue_get_text(q, QO_OPT_NAME, text, (int)sizeof text), QO_OK,
            "GetOptions NAME");
  CheckText(text, "c.host", "the queue's name");
  CheckCode(qo_queue_get_text(q, QO_OPT_KIND, text, (int)sizeof text), QO_OK,
            "GetOptions KIND");
  CheckText(text, "mem", "the queue's kind");
  CheckCode(qo_queue_get_int(q, QO_OPT_ID, &value), QO_OK, "GetOptions ID");
  CheckCode((long)value, 7, "the queue's id");
  CheckCode(qo_queue_set_text(q, QO_OPT_USERSTR, "from C"), QO_OK,
            "SetOptions USERSTR");
  /* Four bytes hold three characters and the terminator, so "from C" comes back as "fro". */
  CheckCode(qo_queue_get_text(q, QO_OPT_USERSTR, text, 4), QO_OK,
            "GetOptions USERSTR into 4 bytes");
  CheckText(text, "fro", "a text cut to its buffer");

  CheckCode(qo_queue_set_int(q, QO_OPT_ID, 9), QO_OPTION_READ_ONLY,
            "SetOptions ID is refused");
  /* The code and the text are read straight after the refusal they describe, before another
     operation can be refused. */
  CheckCode(qo_queue_error_code(q), QO_OPTION_READ_ONLY,
            "GetErrorCode after the refusal");
  CheckText(qo_queue_error_text(q),
            "CMsgQueueStl option OPT_MSGQUEUE_ID read only",
            "GetErrorText after the refusal");
  /* Calls the table's entry directly with a size of 4, so that the missing buffer is what gets
     refused, not an empty size. */
  CheckCode(q->ops->GetOptions(QO_SELF(q), QO_OPT_ID, 0, 4), QO_INVALID_PARAM,
            "GetOptions into no buffer");
  Check(TextLength(qo_queue_error_text(q)) > 0, "that refusal has a text");
  CheckCode(q->ops->ReservedOp1(QO_SELF(q), 1, 2), QO_OK, "ReservedOp1");
  CheckCode(q->ops->ReservedOp2(QO_SELF(q), 1, 2, 3), QO_OK, "ReservedOp2");
}

/* Inline records: order, count, the depth limit and the empty queue. */
static void CheckInline(qo_MsgQueue *q) {
  qo_CMsg msg;
  qo_CMsg out;
  qo_msg_init(&msg);
  qo_msg_init(&out);
  Check(qo_queue_is_empty(q), "a new queue is empty");
  /* The length of 6 counts the terminator, which lets CheckText read the bytes as a C string when
     they come out. */
  qo_msg_set_inline(&msg, "first", 6);
  msg.extra = 0x5a;
  CheckCode(qo_queue_put(q, &msg), QO_OK, "Put the first record");
  /* The same record is filled again while the first is still queued: "first" comes out intact
     below only if Put took its own copy of the bytes. */
  qo_msg_set_inline(&msg, "second", 7);
  CheckCode(qo_queue_put(q, &msg), QO_OK, "Put the second record");
  CheckCode((long)qo_queue_count(q), 2, "GetCount after two Puts");
  Check(!qo_queue_is_empty(q), "IsEmpty with two records");

  /* Two records are already queued, so a limit of 2 refuses the next one. The limit goes back to 0
     afterwards, under which CheckExternal can put two records. */
  CheckCode(qo_queue_set_int(q, QO_OPT_MAX_DEPTH, 2), QO_OK, "MAX_DEPTH 2");
  CheckCode(qo_queue_put(q, &msg), QO_QUEUE_FULL, "Put beyond the limit");
  CheckCode(qo_queue_set_int(q, QO_OPT_MAX_DEPTH, 0), QO_OK, "MAX_DEPTH 0");

  CheckCode(qo_queue_get(q, &out), QO_OK, "Get the first record");
  Check(out.type == QO_MSG_INLINE, "an inline record comes out inline");
  CheckText((const char *)out.data, "first", "the first record's bytes");
  CheckCode(out.extra, 0x5a, "extra travels with an inline record");
  CheckCode(qo_queue_get(q, &out), QO_OK, "Get the second record");
  CheckText((const char *)out.data, "second", "the second record's bytes");

  /* With no time to wait, Get on the empty queue returns at once, where a longer timeout would
     hold up this single thread. */
  CheckCode(qo_queue_set_int(q, QO_OPT_TIMEOUT, 0), QO_OK, "TIMEOUT 0");
  CheckCode(qo_queue_get(q, &out), QO_NO_MESSAGE, "Get from an empty queue");
  /* out still holds "second": the Get that found no message must have left the record alone for
     this to succeed. */
  CheckCode(qo_msg_clear(&out), QO_OK, "clearing an inline record");
  Check(out.type == QO_MSG_EMPTY, "a cleared record is empty");
  CheckCode(qo_msg_clear(&out), -1, "clearing an empty record");
  /* The source comes first and the target second; out was emptied just above, so there is nothing
     to copy. */
  CheckCode(qo_msg_copy(&out, &msg), -1, "copying an empty record");
}

/* External records: the holders of a block, the hook run exactly once by
 * the last of them, on either side of the boundary. */
static void CheckExternal(qo_MsgQueue *q) {
  HookCount count = {0, 0};
  int ctx = 0;
  qo_CMsg a;
  qo_CMsg b;
  qo_CMsg out;
  qo_MsgBlock *block = qo_new_block(CountHook, &count, &ctx);
  qo_msg_init(&a);
  qo_msg_init(&b);
  qo_msg_init(&out);
  if (!Check(block != 0, "qo_new_block")) return;
  /* The reference that came with the new block becomes a's, not an extra one. The count then goes
     from 1 to 2 with Put, to 3 with the copy, and back to 1, the queue's, once a and b are
     cleared. */
  qo_msg_set_external(&a, block);
  Check(qo_msg_block(&a) == block && a.type == QO_MSG_EXTERNAL,
        "a record holds its block");

  /* The caller keeps its reference across Put; the queue holds another. */
  CheckCode(qo_queue_put(q, &a), QO_OK, "Put an external record");
  Check((a.flags & QO_MSG_SHARED) != 0, "Put shares the caller's record");
  CheckCode(block->refs, 2, "the caller and the queue hold the block");
  CheckCode(qo_msg_copy(&a, &b), QO_OK, "copy the record");
  CheckCode(block->refs, 3, "a copy adds a holder");
  CheckCode(qo_msg_clear(&a), QO_OK, "clear the first holder");
  Check(a.type == QO_MSG_EMPTY, "a cleared holder is empty");
  CheckCode(qo_msg_clear(&b), QO_OK, "clear the copy");
  CheckCode(count.runs, 0, "the hook waits for the queue's reference");

  /* Get moves the queue's reference into out instead of dropping it, so the hook has not run yet
     and clearing out is what runs it. */
  CheckCode(qo_queue_get(q, &out), QO_OK, "Get the external record");
  Check(out.type == QO_MSG_EXTERNAL && qo_msg_block(&out) == block,
        "Get hands the block over");
  CheckCode(count.runs, 0, "the hook waits for the last holder");
  CheckCode(qo_msg_clear(&out), QO_OK, "clear the last holder");
  CheckCode(count.runs, 1, "the last holder runs the hook once");
  Check(count.lastCtx == &ctx, "the hook gets its context");
  CheckCode(qo_msg_clear(&out), -1, "a released record holds nothing");
  CheckCode(count.runs, 1, "the hook runs exactly once");

  /* A block the queue releases itself: Clear is its last holder. */
  count.runs = 0;
  block = qo_new_block(CountHook, &count, 0);
  if (!Check(block != 0, "qo_new_block, twice")) return;
  qo_msg_set_external(&a, block);
  CheckCode(qo_queue_put(q, &a), QO_OK, "Put, twice");
  /* The same record goes in twice and each Put adds a holder: with a that makes three. Clearing a
     leaves two, both dropped by Clear, yet the hook runs once. */
  CheckCode(qo_queue_put(q, &a), QO_OK, "Put, twice (the second)");
  CheckCode(qo_msg_clear(&a), QO_OK, "give up our reference");
  CheckCode(count.runs, 0, "the queue still holds the block");
  CheckCode(qo_queue_clear(q), QO_OK, "Clear");
  CheckCode(count.runs, 1, "Clear runs the hook once, as the last holder");

  /* A block nobody held goes back without its hook. */
  count.runs = 0;
  /* The block was never set in a record, so it is freed directly rather than through qo_msg_clear,
     which would run the hook. */
  qo_free_block(qo_new_block(CountHook, &count, 0));
  CheckCode(count.runs, 0, "qo_free_block runs no hook");
}

int c_host_main(void) {
  qo_Object *object = 0;
  qo_MsgQueue *q;
  CheckClasses();
  CheckSetEnv();
  CheckCode(CreateObject(&object, "CMsgQueueStl"), QO_OK, "CreateObject");
  if (!Check(object != 0, "CreateObject makes a CMsgQueueStl")) {
    c_host_write("c host: stopped\n");
    return g_failed;
  }
  q = (qo_MsgQueue *)(void *)object;
  CheckText(qo_queue_class(q)->name, "CMsgQueueStl", "GetClassInfo");
  CheckCode(qo_queue_initialize(q), QO_OK, "Initialize");
  Check(!qo_queue_is_open(q), "not open before Open");
  /* CheckOptions reads back the id 7 and the name "c.host" given here, so the two places must
     change together. */
  CheckCode(qo_queue_open(q, 7, "c.host", 3, 0), QO_OK, "Open");
  Check(qo_queue_is_open(q), "open after Open");
  CheckOptions(q);
  /* Needs the queue empty and leaves it so for CheckExternal, whose first Get must return its own
     record. */
  CheckInline(q);
  CheckExternal(q);
  CheckCode(qo_queue_close(q), QO_OK, "Close");
  Check(!qo_queue_is_open(q), "not open after Close");
  CheckCode(qo_queue_uninitialize(q), QO_OK, "Uninitialize");
  CheckCode(ReleaseObject(object), QO_OK, "ReleaseObject");

  c_host_write("c host: ");
  WriteNumber(g_passed);
  c_host_write(" checks passed, ");
  WriteNumber(g_failed);
  c_host_write(" failed\n");
  /* The count of failures, not a code of the library: 0 means that every check held. */
  return g_failed;
}
