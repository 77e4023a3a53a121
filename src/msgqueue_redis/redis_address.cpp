#include "msgqueue_redis/redis_address.h"

#include <cstdlib>

namespace qo {
namespace redis {
namespace {

constexpr char kScheme[] = "redis://";
constexpr std::size_t kSchemeSize = sizeof kScheme - 1;

// A decimal number of at most nine digits within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the %XX escapes of a user name or password.
bool PercentDecode(const std::string& text, std::string* out) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *out = decoded;
  return true;
}

}  // namespace

std::string Address::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long number = 0;
  if (!ParseNumber(text.substr(colon + 1), 1, 65535, &number)) return false;
  std::string name = text.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return false;
  *host = name;
  *port = static_cast<int>(number);
  return true;
}

bool ParseAddress(const std::string& text, Address* out, const char** why) {
  Address a;
  if (text.empty()) {
    *out = a;
    return true;
  }
  if (text.compare(0, kSchemeSize, kScheme) != 0) {
    *why = "it does not start with redis://";
    return false;
  }
  std::string rest = text.substr(kSchemeSize);

  // ?timeout=ms&consumer=id
  const std::size_t query = rest.find('?');
  if (query != std::string::npos) {
    std::string q = rest.substr(query + 1);
    rest.resize(query);
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      const std::string item = q.substr(0, amp);
      q = amp == std::string::npos ? "" : q.substr(amp + 1);
      long ms = 0;
      if (item.compare(0, 8, "timeout=") == 0) {
        if (!ParseNumber(item.substr(8), 1, 86400000, &ms)) {
          *why = "its timeout is not a number from 1 to 86400000 ms";
          return false;
        }
        a.timeoutMs = static_cast<std::uint32_t>(ms);
      } else if (item.compare(0, 9, "consumer=") == 0) {
        a.consumer = item.substr(9);
        const bool plain =
            !a.consumer.empty() && a.consumer.size() <= 64 &&
            a.consumer.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                "0123456789._-") == std::string::npos;
        if (!plain) {
          *why = "its consumer is not 1 to 64 letters, digits, '.', '_' or '-'";
          return false;
        }
      } else if (item.compare(0, 6, "lease=") == 0) {
        if (!ParseNumber(item.substr(6), 100, 3600000, &ms)) {
          *why = "its lease is not a number from 100 to 3600000 ms";
          return false;
        }
        a.leaseMs = static_cast<std::uint32_t>(ms);
      } else if (item == "mode=pop") {
        a.pop = true;
      } else {
        *why = "its query has other than timeout=ms, consumer=id, lease=ms "
               "and mode=pop";
        return false;
      }
    }
  }

  if (a.pop && !a.consumer.empty()) {
    *why = "mode=pop keeps nothing for a consumer";
    return false;
  }

  // /db
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    long db = 0;
    if (!ParseNumber(rest.substr(slash + 1), 0, 1000000, &db)) {
      *why = "its database is not a number";
      return false;
    }
    a.db = static_cast<int>(db);
    rest.resize(slash);
  }

  // user:password@ (the last @ ends it: a password may hold an @)
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const std::size_t colon = userInfo.find(':');
    if (colon == std::string::npos) {
      *why = "its user information has no ':' before the password";
      return false;
    }
    if (!PercentDecode(userInfo.substr(0, colon), &a.user) ||
        !PercentDecode(userInfo.substr(colon + 1), &a.password)) {
      *why = "its user information has a '%' not followed by two hex digits";
      return false;
    }
    a.hasPassword = true;
  }

  // host[:port]
  if (rest.empty()) {
    *why = "it names no host";
    return false;
  }
  const bool bracketed = rest.front() == '[';
  const std::size_t close = bracketed ? rest.find(']') : std::string::npos;
  if (bracketed && close == std::string::npos) {
    *why = "its IPv6 host has no closing ']'";
    return false;
  }
  const std::size_t colon = rest.find(':', bracketed ? close : 0);
  if (colon == std::string::npos) {
    a.host = bracketed ? rest.substr(1, close - 1) : rest;
  } else if (!SplitHostPort(rest, &a.host, &a.port)) {
    *why = "its port is not a number from 1 to 65535";
    return false;
  }
  if (a.host.empty()) {
    *why = "it names no host";
    return false;
  }
  *out = a;
  return true;
}

std::string MaskPassword(const std::string& text) {
  if (text.compare(0, kSchemeSize, kScheme) != 0) return text;
  const std::size_t end = text.find_first_of("/?", kSchemeSize);
  const std::size_t authority =
      (end == std::string::npos ? text.size() : end) - kSchemeSize;
  const std::size_t at = text.rfind('@', kSchemeSize + authority - 1);
  if (at == std::string::npos || at < kSchemeSize) return text;
  const std::size_t colon = text.find(':', kSchemeSize);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace redis
}  // namespace qo
