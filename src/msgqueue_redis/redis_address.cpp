/*
 * Turns the connect text of a Redis queue into an Address, and renders addresses back as text for
 * messages with the password masked. ParseAddress recognises the scheme and then cuts the rest
 * from its right end: first the query, then the database or socket path, then the user
 * information, which leaves the host list. That order matters, because each cut relies on the
 * later parts being gone already. Query options are looked up in a table whose entries check a
 * value and store it in the Address. Work is done on a local Address that is copied out at the
 * end, so a refused text leaves the caller's one as it was, and the reasons given are string
 * literals that the caller need not free.
 */
#include "msgqueue_redis/redis_address.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace qo {
namespace redis {
namespace {

constexpr char kScheme[] = "redis://";
constexpr char kTlsScheme[] = "rediss://";
constexpr char kUnixScheme[] = "unix://";

bool HasPrefix(const std::string& text, const char* prefix) {
  // compare() clamps the length to what text holds, so a text shorter than the prefix compares
  // unequal instead of throwing.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A decimal number of at most nine digits within [low, high].
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  // Nine digits stay below 2^31, so strtol cannot overflow even where long has 32 bits. Leading
  // zeros count towards the nine.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    // strtol alone would accept leading blanks, a sign and trailing text; checking each character
    // first refuses " 5", "+5" and "5x".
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
  // Collected apart from *out, which therefore keeps its old value when an escape is malformed.
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must exist: in "%4" the '%' is at 0 and the size is 2, so it is refused, while
    // "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
    // becomes "%41" and stays so.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  *out = decoded;
  return true;
}

// The text for an option the query names more than once; only known
// options reach it (the others are refused as unknown first).
const char* Twice(const std::string& key) {
  // Whole sentences rather than a text put together from key, because *why is a bare pointer and
  // what it points to must outlive the call.
  static const char* const kTexts[][2] = {
      {"timeout", "its query names timeout more than once"},
      {"consumer", "its query names consumer more than once"},
      {"lease", "its query names lease more than once"},
      {"mode", "its query names mode more than once"},
      {"db", "its query names db more than once"},
      {"ca", "its query names ca more than once"},
      {"cert", "its query names cert more than once"},
      {"key", "its query names key more than once"},
      {"servername", "its query names servername more than once"},
      {"checkname", "its query names checkname more than once"},
  };
  for (const auto& t : kTexts) {
    if (key == t[0]) return t[1];
  }
  return "its query names an option more than once";
}

}  // namespace

std::string HostPort(const std::string& host, int port) {
  // Port 0 marks a Unix socket, whose host is the path itself.
  if (port == 0) return host;
  // A host with a colon in it is taken for IPv6 and gets brackets, so that its own colons stay
  // apart from the port's: "::1" and 6379 give "[::1]:6379".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The qualifier is needed: inside the member, plain HostPort would find the member itself, which
// takes no arguments.
std::string Address::HostPort() const { return redis::HostPort(host, port); }

// host[:port], or [v6][:port]; *why set when malformed.
static bool ParseHost(const std::string& text, Endpoint* out, const char** why) {
  if (text.empty()) {
    *why = "it names no host";
    return false;
  }
  const bool bracketed = text.front() == '[';
  const std::size_t close = bracketed ? text.find(']') : std::string::npos;
  if (bracketed && close == std::string::npos) {
    *why = "its IPv6 host has no closing ']'";
    return false;
  }
  Endpoint e;
  // Endpoint starts with port 0, which means a Unix socket, so the default for a host without a
  // port has to be set here.
  e.port = 6379;
  // The search starts at the closing bracket, so the colons within an IPv6 address are not taken
  // for the port's. "[::1]" finds none from index 4 on and yields the three characters "::1".
  const std::size_t colon = text.find(':', bracketed ? close : 0);
  if (colon == std::string::npos) {
    e.host = bracketed ? text.substr(1, close - 1) : text;
  } else if (!SplitHostPort(text, &e.host, &e.port)) {
    *why = "its port is not a number from 1 to 65535";
    return false;
  }
  if (e.host.empty()) {
    *why = "it names no host";
    return false;
  }
  *out = e;
  return true;
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  // The last colon separates, so an IPv6 host written without brackets splits too: "::1:7000"
  // gives "::1" and 7000. Connection::Run also passes the target of a MOVED or ASK reply through
  // here, and raises an error when this returns false.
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

namespace {

// A number option's value, from lo to hi, into *to.
template <long kLo, long kHi, typename T>
bool TakeNumber(const std::string& value, T* to) {
  // ParseNumber writes a long while the fields are of other integer types, hence the local; the
  // field changes only once the number has passed its range.
  long number = 0;
  if (!ParseNumber(value, kLo, kHi, &number)) return false;
  *to = static_cast<T>(number);
  return true;
}

// A TLS option naming a file or a name: not empty.
bool TakeText(const std::string& value, std::string* to) {
  // An empty field stands for an option that was not given, so "cert=" would otherwise look the
  // same as no cert at all when ParseAddress compares certFile with keyFile.
  if (value.empty()) return false;
  *to = value;
  return true;
}

// The options of the query: each takes its value into the address, or
// refuses it with why.
struct QueryOption {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they reach the
  // address through the argument.
  bool (*take)(const std::string& value, Address* a);
  const char* why;
  bool tls;  // needs rediss://
};

// A new option needs its row here, its text in Twice, and its name in ParseAddress's message about
// unknown options.
const QueryOption kQueryOptions[] = {
    {"timeout",
     [](const std::string& v, Address* a) { return TakeNumber<1, 86400000>(v, &a->timeoutMs); },
     "its timeout is not a number from 1 to 86400000 ms", false},
    {"consumer",
     [](const std::string& v, Address* a) {
       // The value arrives with its %XX escapes undone, so the length and the letters are those of
       // the decoded name.
       if (v.empty() || v.size() > 64 ||
           v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789._-") != std::string::npos) {
         return false;
       }
       a->consumer = v;
       return true;
     },
     "its consumer is not 1 to 64 letters, digits, '.', '_' or '-'", false},
    {"lease",
     [](const std::string& v, Address* a) { return TakeNumber<100, 3600000>(v, &a->leaseMs); },
     "its lease is not a number from 100 to 3600000 ms", false},
    {"mode",
     [](const std::string& v, Address* a) { return (a->pop = v == "pop"); },
     "its mode is not pop", false},
    {"db", [](const std::string& v, Address* a) { return TakeNumber<0, 1000000>(v, &a->db); },
     "its database is not a number", false},
    {"ca", [](const std::string& v, Address* a) { return TakeText(v, &a->caFile); },
     "its TLS option names nothing", true},
    {"cert", [](const std::string& v, Address* a) { return TakeText(v, &a->certFile); },
     "its TLS option names nothing", true},
    {"key", [](const std::string& v, Address* a) { return TakeText(v, &a->keyFile); },
     "its TLS option names nothing", true},
    {"servername", [](const std::string& v, Address* a) { return TakeText(v, &a->serverName); },
     "its TLS option names nothing", true},
    {"checkname",
     [](const std::string& v, Address* a) {
       if (v != "yes" && v != "no") return false;
       a->checkName = v == "yes";
       return true;
     },
     "its checkname is neither yes nor no", true},
};

}  // namespace

bool ParseAddress(const std::string& text, Address* out, const char** why) {
  Address a;
  // The defaults of Address stand, with seeds left empty; Connection::Reset then makes a seed of
  // host and port.
  if (text.empty()) {
    *out = a;
    return true;
  }
  std::string rest;
  const bool isUnix = HasPrefix(text, kUnixScheme);
  if (HasPrefix(text, kScheme)) {
    // sizeof counts the terminating zero, hence the - 1.
    rest = text.substr(sizeof kScheme - 1);
  } else if (HasPrefix(text, kTlsScheme)) {
    rest = text.substr(sizeof kTlsScheme - 1);
    a.tls = true;
  } else if (isUnix) {
    rest = text.substr(sizeof kUnixScheme - 1);
  } else {
    *why = "it does not start with redis://, rediss:// or unix://";
    return false;
  }

  // ?timeout=ms&consumer=id&...
  const std::size_t query = rest.find('?');
  bool tlsOption = false;
  if (query != std::string::npos) {
    // The query goes first because its values may hold '/' or '@', as in ca=/etc/ca.pem, which the
    // searches below would take for a database or user information.
    const std::string q = rest.substr(query + 1);
    rest.resize(query);
    if (q.empty()) {
      *why = "its query is empty: nothing follows the '?'";
      return false;
    }
    std::vector<std::string> seen;
    // start becomes npos after the last item. After a trailing '&' it equals q.size() instead, so
    // one more pass sees an empty item and refuses it: "db=1&" ends with start 5.
    for (std::size_t start = 0; start != std::string::npos;) {
      const std::size_t amp = q.find('&', start);
      const std::string item = q.substr(start, amp == std::string::npos ? amp : amp - start);
      start = amp == std::string::npos ? amp : amp + 1;
      if (item.empty()) {
        *why = "its query has an empty option (nothing before, between or after an '&')";
        return false;
      }
      const std::size_t equals = item.find('=');
      const std::string key = item.substr(0, equals);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        *why = Twice(key);
        return false;
      }
      seen.push_back(key);
      std::string value;
      // Splitting at '&' and at the first '=' comes before decoding, so an escaped %26 stays part
      // of its value, and "ca=a=b" has the value "a=b".
      if (equals == std::string::npos ||
          !PercentDecode(item.substr(equals + 1), &value)) {
        *why = "its query has an item that is not name=value";
        return false;
      }
      const QueryOption* option = nullptr;
      for (const QueryOption& o : kQueryOptions) {
        if (key == o.name) option = &o;
      }
      if (option == nullptr) {
        *why = "its query has other than timeout, consumer, lease, mode, db, "
               "ca, cert, key, servername and checkname";
        return false;
      }
      if (!option->take(value, &a)) {
        *why = option->why;
        return false;
      }
      tlsOption = tlsOption || option->tls;
    }
  }
  if (tlsOption && !a.tls) {
    *why = "its TLS options need rediss://";
    return false;
  }
  // True when exactly one of the two is empty. This and the other checks across options wait until
  // the whole query is read, since options may come in any order.
  if (a.certFile.empty() != a.keyFile.empty()) {
    *why = "it names a client certificate without its key, or a key alone";
    return false;
  }

  if (a.pop && !a.consumer.empty()) {
    *why = "mode=pop keeps nothing for a consumer";
    return false;
  }

  // /db, or a Unix socket's path
  const std::size_t slash = rest.find('/');
  std::string path;
  if (isUnix) {
    if (slash == std::string::npos || slash + 1 == rest.size()) {
      *why = "it names no socket path";
      return false;
    }
    path = rest.substr(slash);
    rest.resize(slash);
  } else if (slash != std::string::npos) {
    long db = 0;
    // An empty number is refused, so a bare trailing slash is an error. A database given here
    // replaces one set by the db option.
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
    // The first colon ends the user name, so a password may hold further colons but a user name
    // must escape its own. Both are decoded after the split.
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
    // Connection::Connect decides by this flag, not by the password's text, whether to send AUTH.
    a.hasPassword = true;
  }

  if (isUnix) {
    if (!rest.empty()) {
      *why = "its socket path does not follow unix:// directly";
      return false;
    }
    a.host = path;
    a.port = 0;
    a.seeds.push_back({path, 0});
  } else {
    // host[:port][,host[:port]...]
    std::size_t start = 0;
    // "h1,h2:7000" yields the seeds h1 with 6379 and h2 with 7000. An empty piece, as after a
    // trailing comma, is refused by ParseHost, which has then set *why.
    for (;;) {
      const std::size_t comma = rest.find(',', start);
      Endpoint e;
      if (!ParseHost(rest.substr(start, comma == std::string::npos
                                            ? std::string::npos
                                            : comma - start),
                     &e, why)) {
        return false;
      }
      a.seeds.push_back(e);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    a.host = a.seeds.front().host;
    a.port = a.seeds.front().port;
  }
  *out = a;
  return true;
}

std::string MaskPassword(const std::string& text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const std::size_t start = scheme + 3;
  // User information can only stand before the first '/' or '?', so an '@' in a path or query is
  // not mistaken for its end.
  const std::size_t end = text.find_first_of("/?", start);
  const std::size_t authority = (end == std::string::npos ? text.size() : end);
  if (authority == start) return text;
  const std::size_t at = text.rfind('@', authority - 1);
  if (at == std::string::npos || at < start) return text;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "***" + text.substr(at);
}

}  // namespace redis
}  // namespace qo
