// How a TLS connection tells a server that speaks no TLS at once.
//
// A Redis server without TLS reads the ClientHello as an inline command: it
// waits for a newline before the first NUL byte, and an ordinary ClientHello
// has a NUL within its first bytes (the high byte of a length), so that
// server stays silent until the handshake times out. Here the ClientHello
// is padded beyond kHelloRecordBytes and sent in records of that size, whose
// length field (0x0A0A) puts a newline before any NUL: a plain server
// answers at once ("-ERR unknown command ..."), which is no TLS record, and
// the handshake fails on it. TLS servers join the records and ignore the
// padding, an extension of a type reserved for private use.
#ifndef QO_MSGQUEUE_REDIS_REDIS_TLS_HELLO_H_
#define QO_MSGQUEUE_REDIS_REDIS_TLS_HELLO_H_

#include <cstddef>

struct ssl_st;
struct ssl_ctx_st;

namespace qo {
namespace redis {

// The size of the handshake's records: its length field reads "\n\n".
constexpr std::size_t kHelloRecordBytes = 0x0A0A;

// Adds the padding to the ClientHellos of context; false when it cannot.
bool PadClientHello(ssl_ctx_st* context);

// Before the handshake: records of kHelloRecordBytes. After it: the usual.
void StartHello(ssl_st* session);
void EndHello(ssl_st* session);

// True when OpenSSL's error code says the server's answer to the
// ClientHello was no TLS record at all.
bool AnsweredWithoutTls(unsigned long error);

}  // namespace redis
}  // namespace qo

#endif  // QO_MSGQUEUE_REDIS_REDIS_TLS_HELLO_H_
