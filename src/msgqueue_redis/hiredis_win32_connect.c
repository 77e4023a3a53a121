/* hiredis's connecting functions in the Windows build of its reader and
   command formatter. The plug-in makes its own connections
   (redis_link_win32.cpp) and never asks hiredis for one; these let hiredis.c
   link without its net.c, which needs POSIX sockets. Each fails as a
   connection refused would, with a text that says why. */
#include <hiredis/hiredis.h>

#include <string.h>

static int Refuse(redisContext *c) {
  c->err = REDIS_ERR_OTHER;
  strncpy(c->errstr, "hiredis makes no connections in this build",
          sizeof c->errstr - 1);
  c->errstr[sizeof c->errstr - 1] = '\0';
  return REDIS_ERR;
}

int redisCheckSocketError(redisContext *c) { return Refuse(c); }

int redisContextSetTimeout(redisContext *c, const struct timeval tv) {
  (void)tv;
  return Refuse(c);
}

int redisContextConnectTcp(redisContext *c, const char *addr, int port,
                           const struct timeval *timeout) {
  (void)addr;
  (void)port;
  (void)timeout;
  return Refuse(c);
}

int redisContextConnectBindTcp(redisContext *c, const char *addr, int port,
                               const struct timeval *timeout,
                               const char *source_addr) {
  (void)addr;
  (void)port;
  (void)timeout;
  (void)source_addr;
  return Refuse(c);
}

int redisContextConnectUnix(redisContext *c, const char *path,
                            const struct timeval *timeout) {
  (void)path;
  (void)timeout;
  return Refuse(c);
}

int redisKeepAlive(redisContext *c, int interval) {
  (void)interval;
  return Refuse(c);
}

/* The GNU strerror_r that hiredis.c calls for a failed connection's text,
   over the C runtime's strerror_s. */
int strerror_r(int error, char *buf, size_t size) {
  return strerror_s(buf, size, error);
}
