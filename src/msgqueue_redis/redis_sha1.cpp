/*
 * Hashes a byte range in one pass: whole 64-byte blocks go to Block straight from the caller's
 * memory, the remainder through a padded copy on the stack, and the five state words are then
 * written as hex. Calls share no mutable state.
 */
#include "msgqueue_redis/redis_sha1.h"

#include <cstdint>

namespace qo {
namespace redis {

namespace {

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined.
std::uint32_t Rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block into the state h.
void Block(std::uint32_t h[5], const unsigned char* p) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Built byte by byte, high byte first, so neither the host's byte order nor the alignment of p
    // matters.
    w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
           std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const std::uint32_t t = Rotate(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotate(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::string Sha1Hex(const void* data, std::size_t size) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t left = size;
  for (; left >= 64; left -= 64, p += 64) Block(h, p);
  // The tail, a one bit, zeros and the length in bits: one block or two.
  unsigned char tail[128] = {};
  for (std::size_t i = 0; i < left; ++i) tail[i] = p[i];
  tail[left] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 bytes: 55 left over just fill one block, 56 take a
  // second.
  const std::size_t blocks = left < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) {
    // Written from the end backwards, so big-endian: size 3 gives 24 in the last byte.
    tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  for (std::size_t i = 0; i < blocks; ++i) Block(h, tail + 64 * i);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::uint32_t word : h) {
    // High digit first, leading zeros kept, so the length is fixed.
    for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 15];
  }
  return hex;
}

}  // namespace redis
}  // namespace qo
