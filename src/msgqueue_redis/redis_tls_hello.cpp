#include "msgqueue_redis/redis_tls_hello.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qo {
namespace redis {
namespace {

// An extension type of the range reserved for private use (65280-65535),
// which servers ignore, as they must ignore every extension they do not
// know; its content is zeros, as that of the standard padding extension
// (type 21). That type is not open to an application: OpenSSL builds it
// itself, only up to a 512-byte ClientHello, and refuses a custom one of it.
constexpr unsigned kPaddingType = 0xFFA5;
// Enough to take any ClientHello beyond one record of kHelloRecordBytes.
constexpr std::size_t kPaddingBytes = kHelloRecordBytes;

int AddPadding(SSL*, unsigned int, unsigned int, const unsigned char** out,
               std::size_t* size, X509*, std::size_t, int*, void*) {
  static const unsigned char kZeros[kPaddingBytes] = {};
  *out = kZeros;
  *size = sizeof kZeros;
  return 1;
}

int IgnoreReply(SSL*, unsigned int, unsigned int, const unsigned char*,
                std::size_t, X509*, std::size_t, int*, void*) {
  return 1;
}

}  // namespace

bool PadClientHello(ssl_ctx_st* context) {
  return SSL_CTX_add_custom_ext(context, kPaddingType, SSL_EXT_CLIENT_HELLO,
                                &AddPadding, nullptr, nullptr, &IgnoreReply,
                                nullptr) == 1;
}

void StartHello(ssl_st* session) {
  SSL_set_max_send_fragment(session, static_cast<long>(kHelloRecordBytes));
}

void EndHello(ssl_st* session) {
  SSL_set_max_send_fragment(session, SSL3_RT_MAX_PLAIN_LENGTH);
}

bool AnsweredWithoutTls(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(error);
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
         reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_UNKNOWN_PROTOCOL ||
         reason == SSL_R_PACKET_LENGTH_TOO_LONG;
}

}  // namespace redis
}  // namespace qo
