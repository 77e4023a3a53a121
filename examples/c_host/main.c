/* The smallest C host: qo/qo.h and the library's four exports. It makes a
 * queue, puts three inline records and one external one (a heap text whose
 * hook frees it when the last holder lets go), takes them out in order and
 * ends the queue's life.
 *
 *   cc -std=c99 -I include examples/c_host/main.c -lqoMsgQueueStl
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qo/qo.h"

static int g_freed;

/* Runs once, for whoever releases the block last. */
static void FreeText(void *hookData, void *hookCtx) {
  (void)hookCtx;
  free(hookData);
  ++g_freed;
}

static int Fail(qo_MsgQueue *q, const char *what, int code) {
  fprintf(stderr, "%s: %d: %s\n", what, code,
          q != NULL ? qo_queue_error_text(q) : "");
  return 1;
}

int main(void) {
  qo_Object *object = NULL;
  qo_MsgQueue *q;
  qo_CMsg msg;
  qo_MsgBlock *block;
  char *text;
  int i, rc;

  CreateObject(&object, "CMsgQueueStl");
  if (object == NULL) return Fail(NULL, "no class CMsgQueueStl", 0);
  q = (qo_MsgQueue *)(void *)object;
  if ((rc = qo_queue_initialize(q)) != QO_OK) return Fail(q, "Initialize", rc);
  if ((rc = qo_queue_open(q, 1, "c.example", 0, NULL)) != QO_OK) {
    return Fail(q, "Open", rc);
  }
  qo_queue_set_int(q, QO_OPT_TIMEOUT, 100); /* ms a Get waits */

  qo_msg_init(&msg);
  for (i = 1; i <= 3; ++i) {
    char line[32];
    snprintf(line, sizeof line, "inline record %d", i);
    qo_msg_set_inline(&msg, line, strlen(line) + 1);
    if ((rc = qo_queue_put(q, &msg)) != QO_OK) return Fail(q, "Put", rc);
  }
  /* An external record: the queue takes a reference of its own, so ours
   * is let go at once. */
  text = malloc(32);
  if (text == NULL) return 1;
  strcpy(text, "external text");
  block = qo_new_block(FreeText, text, NULL);
  if (block == NULL) return 1;
  qo_msg_clear(&msg);
  qo_msg_set_external(&msg, block);
  if ((rc = qo_queue_put(q, &msg)) != QO_OK) return Fail(q, "Put", rc);
  qo_msg_clear(&msg);
  printf("queued %u records\n", qo_queue_count(q));

  while ((rc = qo_queue_get(q, &msg)) == QO_OK) {
    if (msg.type == QO_MSG_INLINE) {
      printf("got \"%s\"\n", (const char *)msg.data);
    } else {
      printf("got \"%s\" (external)\n",
             (const char *)qo_msg_block(&msg)->hookData);
    }
    qo_msg_clear(&msg); /* the external one's hook runs here */
  }
  if (rc != QO_NO_MESSAGE) return Fail(q, "Get", rc);

  qo_queue_close(q);
  qo_queue_uninitialize(q);
  ReleaseObject(object);
  printf("%d hook run: done\n", g_freed);
  return g_freed == 1 ? 0 : 1;
}
