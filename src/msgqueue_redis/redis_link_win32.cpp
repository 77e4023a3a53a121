// The socket, the TLS session and the waits of a link on Windows: WinSock 2
// with non-blocking sockets and select, and Schannel for TLS (1.2, which
// every Windows from 7 on has). Unix sockets are refused. The texts of the
// common socket errors are those the POSIX build shows, so that a failure
// reads the same on both systems.
//
// TLS: the server's chain is checked by this file, not by Schannel: against
// the system's certificate store, or, with ca=, against the certificates of
// that PEM file alone (held in a store in memory); the name as the POSIX
// build checks it (the subject's alternative names, else its common name).
// A client certificate comes from a PKCS#12 file (cert= and key= both name
// it; no password), which is what Schannel takes a key from.
#include "msgqueue_redis/redis_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <new>
#include <vector>

#include "framework/exception.h"
#include "platform/platform.h"

namespace qo {
namespace redis {

namespace {

// The system's text for error, without its closing line break and full
// stop; else fallback with the number (one %lu or %lx of it).
std::string SystemText(std::uint32_t error, const char* fallback) {
  std::string result;
  char* text = platform::SystemMessage(error);
  if (text != nullptr) result = text;
  platform::FreeSystemMessage(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  if (result.empty()) {
    char buf[48];
    std::snprintf(buf, sizeof buf, fallback, static_cast<unsigned long>(error));
    result = buf;
  }
  return result;
}

// The text of a WinSock or Win32 error: the POSIX build's text for the
// errors a connection meets, the system's text for the others.
std::string SocketErrorText(int error) {
  switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEMFILE: return "Too many open files";
    default: break;
  }
  return SystemText(static_cast<std::uint32_t>(error), "socket error %lu");
}

constexpr SOCKET AsSocket(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// The time left until the deadline for select: null without limit.
timeval* SelectTime(const Deadline& d, timeval* tv) {
  const int ms = d.PollMs();
  if (ms < 0) return nullptr;
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
  return tv;
}

// Waits until s can be read (or written) or the deadline passes. False when
// it passed. A failed socket counts as ready: the next read or write
// reports it.
bool WaitReady(SOCKET s, bool write, const Deadline& d) {
  for (;;) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv;
    const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr,
                         &failed, SelectTime(d, &tv));
    if (r > 0) return true;
    if (r == 0) {
      if (d.PollMs() == 0) return false;
      continue;  // select rounds down; wait out the rest
    }
    return true;
  }
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keepalive as on POSIX: the first probe after kKeepIdleSeconds idle, then
// every kKeepIntervalSeconds. The count of probes is set where the system
// takes it (Windows 10 1703 on); before, Windows gives up after 10.
void KeepAlive(SOCKET s) {
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
             sizeof on);
  tcp_keepalive keep{};
  keep.onoff = 1;
  keep.keepalivetime = kKeepIdleSeconds * 1000u;
  keep.keepaliveinterval = kKeepIntervalSeconds * 1000u;
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned,
           nullptr, nullptr);
#if defined(TCP_KEEPCNT)
  const DWORD count = kKeepCount;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
             sizeof count);
#endif
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

// Connects a non-blocking socket to address by the deadline; the socket, or
// INVALID_SOCKET with *error set.
SOCKET ConnectTo(const addrinfo* ai, const Deadline& d, int* error) {
  const SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr,
                              0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      *error = e;
      closesocket(s);
      return INVALID_SOCKET;
    }
    // Written once connected; failed (the exception set) when refused.
    for (;;) {
      fd_set done;
      fd_set failed;
      FD_ZERO(&done);
      FD_ZERO(&failed);
      FD_SET(s, &done);
      FD_SET(s, &failed);
      timeval tv;
      const int r = select(0, nullptr, &done, &failed, SelectTime(d, &tv));
      if (r == 0 && d.PollMs() != 0) continue;
      if (r == 0) {
        *error = WSAETIMEDOUT;
        closesocket(s);
        return INVALID_SOCKET;
      }
      if (r < 0) {
        *error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
      }
      break;
    }
    int failure = 0;
    int length = sizeof failure;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length);
    if (failure != 0) {
      *error = failure;
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  return s;
}

}  // namespace

// Windows threads have no cancellation; Sleep waits in whole milliseconds,
// rounded up, until steady_clock has passed at.
void SleepUntil(Clock::time_point at) {
  for (;;) {
    const auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    Sleep(static_cast<DWORD>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
  }
}

// ---- TLS settings -------------------------------------------------------------

namespace {

// The text of a security status: the system's, or its number.
std::string SecurityText(SECURITY_STATUS status) {
  return SystemText(static_cast<std::uint32_t>(status), "security status 0x%08lx");
}

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Adds the PEM certificates of text to store; how many it added.
int AddPemCertificates(const std::string& text, HCERTSTORE store) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, at);
    if (begin == std::string::npos) break;
    const std::size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    at = end + sizeof kEnd - 1;
    const std::string block = text.substr(begin, at - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                             nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  return added;
}

}  // namespace

namespace {

// A key container the import of a PKCS#12 file made: PFXImportCertStore
// keeps every key of the file in the user's key store, under a name of its
// own (on Windows a new one per import; wine takes the user's default
// container each time).
struct ImportedKey {
  std::wstring container;
  std::wstring provider;
  DWORD type;   // 0: a CNG key storage provider
  DWORD flags;  // CRYPT_MACHINE_KEYSET, which CNG's machine flag equals

  bool operator<(const ImportedKey& o) const {
    return std::tie(container, provider, type, flags) <
           std::tie(o.container, o.provider, o.type, o.flags);
  }
};

std::vector<ImportedKey> ImportedKeys(HCERTSTORE store) {
  std::vector<ImportedKey> keys;
  PCCERT_CONTEXT each = nullptr;
  while ((each = CertEnumCertificatesInStore(store, each)) != nullptr) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(each, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &size)) {
      continue;
    }
    std::vector<unsigned char> bytes(size);
    if (!CertGetCertificateContextProperty(each, CERT_KEY_PROV_INFO_PROP_ID,
                                           bytes.data(), &size)) {
      continue;
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
    if (info->pwszContainerName == nullptr) continue;
    keys.push_back({info->pwszContainerName,
                    info->pwszProvName != nullptr ? info->pwszProvName : L"",
                    info->dwProvType, info->dwFlags & CRYPT_MACHINE_KEYSET});
  }
  return keys;
}

// Deletes a key container: one of a CryptoAPI provider through
// CryptAcquireContext, one of a CNG key storage provider through ncrypt.dll,
// looked up when needed, so that the plug-in imports nothing more.
void DeleteKey(const ImportedKey& key) {
  const wchar_t* provider = key.provider.empty() ? nullptr : key.provider.c_str();
  if (key.type != 0) {
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, key.container.c_str(), provider, key.type,
                         CRYPT_DELETEKEYSET | key.flags);
    return;
  }
  // From the system's directory only, not the application's or the
  // current one.
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length + 12 > MAX_PATH) return;
  std::wcscpy(path + length, L"\\ncrypt.dll");
  HMODULE ncrypt = LoadLibraryW(path);
  if (ncrypt == nullptr) return;
  using OpenProvider = LONG(WINAPI*)(ULONG_PTR*, LPCWSTR, DWORD);
  using OpenKey = LONG(WINAPI*)(ULONG_PTR, ULONG_PTR*, LPCWSTR, DWORD, DWORD);
  using DeleteKeyFn = LONG(WINAPI*)(ULONG_PTR, DWORD);
  using FreeObject = LONG(WINAPI*)(ULONG_PTR);
  const auto openProvider = reinterpret_cast<OpenProvider>(
      reinterpret_cast<void*>(GetProcAddress(ncrypt, "NCryptOpenStorageProvider")));
  const auto openKey = reinterpret_cast<OpenKey>(
      reinterpret_cast<void*>(GetProcAddress(ncrypt, "NCryptOpenKey")));
  const auto deleteKey = reinterpret_cast<DeleteKeyFn>(
      reinterpret_cast<void*>(GetProcAddress(ncrypt, "NCryptDeleteKey")));
  const auto freeObject = reinterpret_cast<FreeObject>(
      reinterpret_cast<void*>(GetProcAddress(ncrypt, "NCryptFreeObject")));
  ULONG_PTR storage = 0;
  if (openProvider != nullptr && openKey != nullptr && deleteKey != nullptr &&
      freeObject != nullptr && openProvider(&storage, provider, 0) == 0) {
    ULONG_PTR handle = 0;
    if (openKey(storage, &handle, key.container.c_str(), 0, key.flags) == 0 &&
        deleteKey(handle, 0) != 0) {
      freeObject(handle);  // NCryptDeleteKey frees the key when it succeeds
    }
    freeObject(storage);
  }
  FreeLibrary(ncrypt);
}

// The credentials of this process holding each imported key: a container
// two imports share (wine's default one) is deleted with the last of them.
SRWLOCK g_keysLock = SRWLOCK_INIT;
std::map<ImportedKey, int>* g_keyHolders = nullptr;  // never freed

void HoldKeys(const std::vector<ImportedKey>& keys) {
  AcquireSRWLockExclusive(&g_keysLock);
  if (g_keyHolders == nullptr) g_keyHolders = new (std::nothrow) std::map<ImportedKey, int>;
  if (g_keyHolders != nullptr) {
    for (const ImportedKey& k : keys) ++(*g_keyHolders)[k];
  }
  ReleaseSRWLockExclusive(&g_keysLock);
}

void ReleaseKeys(const std::vector<ImportedKey>& keys) {
  AcquireSRWLockExclusive(&g_keysLock);
  for (const ImportedKey& k : keys) {
    bool last = true;
    if (g_keyHolders != nullptr) {
      const auto at = g_keyHolders->find(k);
      if (at != g_keyHolders->end()) {
        last = --at->second == 0;
        if (last) g_keyHolders->erase(at);
      }
    }
    if (last) DeleteKey(k);
  }
  ReleaseSRWLockExclusive(&g_keysLock);
}

}  // namespace

struct TlsContext::Credentials {
  CredHandle handle{};
  bool acquired = false;
  HCERTSTORE ca = nullptr;  // the ca= certificates; null: the system's store
  HCERTSTORE clientStore = nullptr;
  PCCERT_CONTEXT client = nullptr;
  std::vector<ImportedKey> keys;  // held; deleted with the last holder

  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (acquired) FreeCredentialsHandle(&handle);
    if (client != nullptr) CertFreeCertificateContext(client);
    if (clientStore != nullptr) CertCloseStore(clientStore, 0);
    ReleaseKeys(keys);
    if (ca != nullptr) CertCloseStore(ca, 0);
  }
};

std::shared_ptr<TlsContext> TlsContext::Make(const Address& a, std::string* why) {
  std::shared_ptr<TlsContext> tls(new TlsContext);
  tls->credentials.reset(new Credentials);
  Credentials& c = *tls->credentials;
  if (!a.caFile.empty()) {
    std::string pem;
    if (!ReadWhole(a.caFile, &pem)) {
      *why = "TLS: cannot read the CA file: " + SocketErrorText(static_cast<int>(
                                                    ERROR_FILE_NOT_FOUND));
      return nullptr;
    }
    c.ca = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (c.ca == nullptr || AddPemCertificates(pem, c.ca) == 0) {
      *why = "TLS: cannot read the CA file: no PEM certificate in it";
      return nullptr;
    }
  }
  if (!a.certFile.empty()) {
    std::string pfx;
    if (!ReadWhole(a.certFile, &pfx)) {
      *why = "TLS: cannot read the certificate: " +
             SocketErrorText(static_cast<int>(ERROR_FILE_NOT_FOUND));
      return nullptr;
    }
    if (a.keyFile != a.certFile) {
      *why = "TLS: cannot use the key: on Windows cert= and key= name one PKCS#12 "
             "file that holds both";
      return nullptr;
    }
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()),
                         reinterpret_cast<BYTE*>(&pfx[0])};
    if (!PFXIsPFXBlob(&blob)) {
      *why = "TLS: cannot read the certificate: not a PKCS#12 file";
      return nullptr;
    }
    // The key is stored in the user's key store (Schannel signs with a key
    // of a key store only, not with one PKCS12_NO_PERSIST_KEY keeps in
    // memory) and deleted again with the credentials.
    c.clientStore = PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET);
    if (c.clientStore == nullptr) {
      *why = "TLS: cannot use the key: " +
             SecurityText(static_cast<SECURITY_STATUS>(GetLastError()));
      return nullptr;
    }
    c.keys = ImportedKeys(c.clientStore);
    HoldKeys(c.keys);
    // The certificate that has its key.
    PCCERT_CONTEXT found = nullptr;
    while ((found = CertEnumCertificatesInStore(c.clientStore, found)) != nullptr) {
      DWORD size = 0;
      if (CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                            &size)) {
        c.client = CertDuplicateCertificateContext(found);
        CertFreeCertificateContext(found);
        break;
      }
    }
    if (c.client == nullptr) {
      *why = "TLS: cannot use the key: the PKCS#12 file holds no certificate with its key";
      return nullptr;
    }
  }
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  if (c.client != nullptr) {
    sc.cCreds = 1;
    sc.paCred = &c.client;
  }
  const SECURITY_STATUS st = AcquireCredentialsHandleA(
      nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &sc,
      nullptr, nullptr, &c.handle, nullptr);
  if (st != SEC_E_OK) {
    *why = "TLS: " + SecurityText(st);
    return nullptr;
  }
  c.acquired = true;
  tls->serverName = a.serverName;
  tls->checkName = a.checkName;
  return tls;
}

TlsContext::~TlsContext() = default;

namespace {

// The ClientHello's record with the record version 3.10, whose second
// byte (0x0A) is a newline: a Redis server without TLS reads the hello as
// an inline command up to a newline, and not beyond a NUL, and Schannel's
// hello, a record below 256 bytes that cannot be padded, has a NUL in its
// length field, so such a server waited out the handshake's timeout; with
// the newline third it answers at once. A TLS server takes any record
// version 3.x for the record of a ClientHello, and the version that counts
// is the hello's own.
constexpr std::size_t kRecordHeader = 5;
constexpr char kHelloRecordMinor = 0x0A;

void MarkHello(std::string* token) {
  if (token->size() >= kRecordHeader && (*token)[0] == 0x16 && (*token)[1] == 0x03) {
    (*token)[2] = kHelloRecordMinor;
  }
}

}  // namespace

struct Link::Session {
  CtxtHandle context{};
  bool haveContext = false;
  SecPkgContext_StreamSizes sizes{};
  std::vector<char> incoming;  // received, not yet decrypted
  std::vector<char> plain;     // decrypted, not yet handed out
  std::size_t plainAt = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (haveContext) DeleteSecurityContext(&context);
  }
};

namespace {

// True when the certificate names name: a DNS name of its alternative names
// (a leading "*." standing for one label), or its IP address among them;
// for a host name, without DNS names among them, its common name.
bool NameMatches(PCCERT_CONTEXT cert, const std::string& name, bool literal) {
  auto lower = [](std::string t) {
    for (char& ch : t) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return t;
  };
  const std::string want = lower(name);
  auto dnsMatches = [&](std::string pattern) {
    pattern = lower(pattern);
    if (pattern == want) return true;
    // As the POSIX build: a wildcard over at least two labels ("*.b.c").
    if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0 &&
        pattern.find('.', 2) != std::string::npos) {
      const std::size_t dot = want.find('.');
      return dot != std::string::npos && dot > 0 && want.substr(dot) == pattern.substr(1);
    }
    return false;
  };
  unsigned char ip[16];
  std::size_t ipSize = 0;
  if (literal) {
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
      ipSize = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
      ipSize = 16;
    }
  }
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext != nullptr) {
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size)) {
      return false;
    }
    bool matched = false;
    bool dnsNames = false;
    for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
      const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) dnsNames = true;
      if (!literal && e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        std::string dns;
        for (const wchar_t* w = e.pwszDNSName; *w != 0; ++w) {
          dns += *w < 128 ? static_cast<char>(*w) : '?';
        }
        matched = dnsMatches(dns);
      } else if (literal && e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
        matched = e.IPAddress.cbData == ipSize &&
                  std::memcmp(e.IPAddress.pbData, ip, ipSize) == 0;
      }
    }
    LocalFree(names);
    // As the POSIX build, the common name counts for a host name only where
    // the alternative names hold no DNS name.
    if (matched || literal || dnsNames) return matched;
  }
  if (literal) return false;
  char cn[256] = {};
  CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0,
                     const_cast<char*>(szOID_COMMON_NAME), cn, sizeof cn);
  return dnsMatches(cn);
}

// Why the server's certificate is not to be trusted, or empty: its chain
// (to a root of the system's store, or to a certificate of the CA file),
// its use, then its name.
std::string CheckServer(PCCERT_CONTEXT server, const TlsContext& tls,
                        const std::string& expected, bool literal) {
  const TlsContext::Credentials& c = *tls.credentials;
  HCERTSTORE extra = server->hCertStore;
  HCERTSTORE both = nullptr;
  if (c.ca != nullptr) {
    both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (both == nullptr) return "no certificate store";
    CertAddStoreToCollection(both, server->hCertStore, 0, 0);
    CertAddStoreToCollection(both, c.ca, 0, 1);
    extra = both;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usage = serverAuth;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built =
      CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
  if (both != nullptr) CertCloseStore(both, 0);
  if (!built || chain == nullptr || chain->cChain == 0) {
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return "unable to get local issuer certificate";
  }
  DWORD status = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const bool aboveServer = simple->cElement > 1;  // top is not the server's
  const bool selfSigned = CertCompareCertificateName(
      X509_ASN_ENCODING, &top->pCertInfo->Issuer, &top->pCertInfo->Subject);
  status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (c.ca != nullptr) {
    // Trusted when the chain ends at a certificate of the CA file, whatever
    // the system's store holds; not otherwise. The very certificate, byte
    // for byte: CERT_FIND_EXISTING compares the issuer and serial number
    // alone, which a certificate the server made itself can copy.
    bool known = false;
    PCCERT_CONTEXT each = nullptr;
    while (!known && (each = CertEnumCertificatesInStore(c.ca, each)) != nullptr) {
      known = each->cbCertEncoded == top->cbCertEncoded &&
              std::memcmp(each->pbCertEncoded, top->pbCertEncoded,
                          top->cbCertEncoded) == 0;
    }
    if (each != nullptr) CertFreeCertificateContext(each);
    if (known) {
      status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    } else if (selfSigned) {
      status |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    } else {
      status |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
  }
  CertFreeCertificateChain(chain);
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return "certificate has expired";
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return "certificate revoked";
  if ((status & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    return "unable to get local issuer certificate";
  }
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    return aboveServer && selfSigned
               ? "self-signed certificate in certificate chain"
               : "self-signed certificate";
  }
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    return "unsupported certificate purpose";
  }
  if (status != 0) return "certificate verify failed";
  if (tls.checkName && !NameMatches(server, expected, literal)) {
    return literal ? "IP address mismatch" : "hostname mismatch";
  }
  return "";
}

}  // namespace

void Link::StartTls(const TlsContext& tls, const Deadline& d) {
  session_.reset(new Session);
  Session& s = *session_;
  const SOCKET sock = AsSocket(socket_);
  const std::string& expected = tls.serverName.empty() ? host : tls.serverName;
  const bool literal = IsIpLiteral(expected);
  auto fail = [this](const std::string& cause) {
    Raise(kServerUnreachable, ErrArg(name_.c_str()), ErrArg(cause.c_str()));
  };
  // Sends a handshake token whole by the deadline.
  auto sendAll = [&](const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      const int n = send(sock, data + sent, static_cast<int>(size - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) fail("TLS: handshake failed: " + SocketErrorText(e));
      if (!WaitReady(sock, true, d)) fail("TLS: the handshake timed out");
    }
  };
  // Appends what the server sent next to s.incoming. The server's first
  // byte starts a TLS record (a content type of 20 to 24), or the server
  // answered the ClientHello as a command.
  bool heard = false;
  auto receiveMore = [&] {
    char buf[16384];
    for (;;) {
      const int n = recv(sock, buf, sizeof buf, 0);
      if (n > 0) {
        const auto type = static_cast<unsigned char>(buf[0]);
        if (!heard && (type < 20 || type > 24)) {
          fail("TLS: the server does not speak TLS (it answered the handshake in "
               "plain text)");
        }
        heard = true;
        s.incoming.insert(s.incoming.end(), buf, buf + n);
        return;
      }
      if (n == 0) fail("TLS: handshake failed: the server closed the connection");
      const int e = WSAGetLastError();
      if (e != WSAEWOULDBLOCK) fail("TLS: handshake failed: " + SocketErrorText(e));
      if (!WaitReady(sock, false, d)) fail("TLS: the handshake timed out");
    }
  };
  const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                       ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                       ISC_REQ_MANUAL_CRED_VALIDATION;
  // The name for SNI; an address literal is not sent.
  std::string target = literal ? std::string() : expected;
  CredHandle* credentials = &tls.credentials->handle;
  bool first = true;
  bool helloSent = false;  // the first token sent is the ClientHello
  bool askedForCertificate = false;
  for (;;) {
    SecBuffer in[2];
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].cbBuffer = static_cast<unsigned long>(s.incoming.size());
    in[0].pvBuffer = s.incoming.empty() ? nullptr : s.incoming.data();
    in[1].BufferType = SECBUFFER_EMPTY;
    in[1].cbBuffer = 0;
    in[1].pvBuffer = nullptr;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1];
    out[0].BufferType = SECBUFFER_TOKEN;
    out[0].cbBuffer = 0;
    out[0].pvBuffer = nullptr;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    unsigned long got = 0;
    const SECURITY_STATUS st = InitializeSecurityContextA(
        credentials, first ? nullptr : &s.context,
        target.empty() ? nullptr : &target[0], wanted, 0, 0,
        first ? nullptr : &inDesc, 0, first ? &s.context : nullptr, &outDesc, &got,
        nullptr);
    if (first && (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_OK ||
                  st == SEC_I_INCOMPLETE_CREDENTIALS)) {
      s.haveContext = true;
    }
    if (out[0].pvBuffer != nullptr) {
      std::string token(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
      FreeContextBuffer(out[0].pvBuffer);
      if (!helloSent) MarkHello(&token);
      helloSent = true;
      sendAll(token.data(), token.size());
    }
    first = false;
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      receiveMore();
      continue;
    }
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        s.incoming.erase(s.incoming.begin(),
                         s.incoming.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
      } else {
        s.incoming.clear();
      }
    }
    if (st == SEC_E_OK) break;
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
      // On without a certificate (the server then decides), once.
      if (askedForCertificate) fail("TLS: handshake failed: " + SecurityText(st));
      askedForCertificate = true;
      continue;
    }
    if (st == SEC_I_CONTINUE_NEEDED) {
      if (s.incoming.empty()) receiveMore();
      continue;
    }
    fail("TLS: handshake failed: " + SecurityText(st));
  }
  PCCERT_CONTEXT server = nullptr;
  if (QueryContextAttributesA(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) !=
          SEC_E_OK ||
      server == nullptr) {
    fail("TLS: handshake failed: the server sent no certificate");
  }
  const std::string why = CheckServer(server, tls, expected, literal);
  CertFreeCertificateContext(server);
  if (!why.empty()) fail("TLS: handshake failed: " + why);
  if (QueryContextAttributesA(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes) != SEC_E_OK) {
    fail("TLS: handshake failed: no stream sizes");
  }
}

// ---- Connecting -----------------------------------------------------------------

std::unique_ptr<Link> Link::Open(const std::string& host, int port,
                                 const TlsContext* tls, const Deadline& d) {
  std::unique_ptr<Link> link(new Link);
  link->host = host;
  link->port = port;
  link->name_ = HostPort(host, port);
  link->MakeReader();
  if (port == 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg("Unix sockets are not available on Windows; connect with "
                 "redis:// or rediss://"));
  }
  WSADATA data;
  const int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(("WinSock: " + SocketErrorText(started)).c_str()));
  }
  link->wsaStarted_ = true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(SocketErrorText(r).c_str()));
  }
  int error = 0;
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET;
       ai = ai->ai_next) {
    s = ConnectTo(ai, d, &error);
  }
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(SocketErrorText(error).c_str()));
  }
  link->socket_ = static_cast<std::uintptr_t>(s);
  KeepAlive(s);
  if (tls != nullptr) link->StartTls(*tls, d);
  // Commands block in send and recv, within the socket's wait limits.
  u_long blocking = 0;
  if (ioctlsocket(s, FIONBIO, &blocking) != 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(SocketErrorText(WSAGetLastError()).c_str()));
  }
  link->lastUsed = Clock::now();
  return link;
}

Link::~Link() {
  // No close_notify: a link is dropped when it is of no further use, and
  // writing to it could block or fail.
  session_.reset();
  if (AsSocket(socket_) != INVALID_SOCKET) closesocket(AsSocket(socket_));
  if (wsaStarted_) WSACleanup();
  if (reader_ != nullptr) redisReaderFree(reader_);
}

// ---- Moving bytes ---------------------------------------------------------------

namespace {

// How far a socket's wait limit may lie beyond the time left: a link used
// command after command within the same timeout keeps its limit while the
// time left at each wait stays within this of it.
constexpr DWORD kLimitSlackMs = 10;

// Sets the socket's wait limit for option (SO_RCVTIMEO or SO_SNDTIMEO) to
// the deadline: *set is the limit the socket has (0: none, as the system
// has it). The limit never ends before the deadline: a send or recv that
// ends at it leaves the socket in no known state (a send may have moved
// part of its data), so the link is of no further use, and that must mean
// the deadline. Nor does it end more than kLimitSlackMs after it. False
// when the deadline has passed; raises when the socket refuses the limit.
bool LimitWait(SOCKET s, int option, const Deadline& d, DWORD* set,
               const std::string& name, const char* what) {
  const int left = d.PollMs();
  if (left == 0) return false;
  const DWORD want = left < 0 ? 0 : static_cast<DWORD>(left);
  const bool fits = want == 0 ? *set == 0
                              : *set != 0 && *set >= want && *set - want <= kLimitSlackMs;
  if (!fits) {
    const DWORD limit = want == 0 ? 0 : want + kLimitSlackMs / 2;
    if (setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&limit),
                   sizeof limit) != 0) {
      Raise(kServerLost, ErrArg(name.c_str()), ErrArg(what),
            ErrArg(SocketErrorText(WSAGetLastError()).c_str()));
    }
    *set = limit;
  }
  return true;
}

// How much earlier than the deadline the system's timer may end a wait
// at the socket's limit.
constexpr int kEarlyTimerMs = 50;

// A send or recv failed with WSAETIMEDOUT: at the socket's wait limit, the
// deadline (or a moment before it where the system's timer runs early),
// else the connection itself timed out (keepalive, retransmissions). The
// link, in no known state, is dropped by the caller.
[[noreturn]] void TimedOut(const Deadline& d, const std::string& name, const char* what,
                           std::uint64_t shownMs) {
  const int left = d.PollMs();
  if (left < 0 || left > kEarlyTimerMs) {
    Raise(kServerLost, ErrArg(name.c_str()), ErrArg(what),
          ErrArg(SocketErrorText(WSAETIMEDOUT).c_str()));
  }
  SleepUntil(d.at);
  Raise(kServerTimeout, ErrArg(name.c_str()), ErrArg(what),
        ErrArg(static_cast<std::uint32_t>(shownMs)));
}

// The plain socket's send and recv, on a blocking socket whose waits the
// socket's own limits bound (one system call for each, where a wait before
// each would cost a second): bytes moved, raising on faults and at the
// deadline.
std::size_t RawSend(SOCKET s, DWORD* limit, const std::string& name, const char* data,
                    std::size_t size, const Deadline& d, const char* what,
                    std::uint64_t shownMs) {
  for (;;) {
    if (!LimitWait(s, SO_SNDTIMEO, d, limit, name, what)) break;
    const int chunk = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
    const int n = send(s, data, chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    const int e = WSAGetLastError();
    if (e == WSAETIMEDOUT) TimedOut(d, name, what, shownMs);
    if (e != WSAEWOULDBLOCK) {
      Raise(kServerLost, ErrArg(name.c_str()), ErrArg(what),
            ErrArg(SocketErrorText(e).c_str()));
    }
    if (!WaitReady(s, true, d)) break;
  }
  Raise(kServerTimeout, ErrArg(name.c_str()), ErrArg(what),
        ErrArg(static_cast<std::uint32_t>(shownMs)));
}

std::size_t RawReceive(SOCKET s, DWORD* limit, const std::string& name, char* data,
                       std::size_t size, const Deadline& d, const char* what,
                       std::uint64_t shownMs) {
  for (;;) {
    if (!LimitWait(s, SO_RCVTIMEO, d, limit, name, what)) break;
    const int chunk = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
    const int n = recv(s, data, chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      Raise(kServerLost, ErrArg(name.c_str()), ErrArg(what),
            ErrArg("Server closed the connection"));
    }
    const int e = WSAGetLastError();
    if (e == WSAETIMEDOUT) TimedOut(d, name, what, shownMs);
    if (e != WSAEWOULDBLOCK) {
      Raise(kServerLost, ErrArg(name.c_str()), ErrArg(what),
            ErrArg(SocketErrorText(e).c_str()));
    }
    if (!WaitReady(s, false, d)) break;
  }
  Raise(kServerTimeout, ErrArg(name.c_str()), ErrArg(what),
        ErrArg(static_cast<std::uint32_t>(shownMs)));
}

}  // namespace

std::size_t Link::Send(const char* data, std::size_t size, const Deadline& d,
                       const char* what, std::uint64_t shownMs) {
  const SOCKET s = AsSocket(socket_);
  if (session_ == nullptr) {
    return RawSend(s, &sendLimitMs_, name_, data, size, d, what, shownMs);
  }
  // One TLS record: its header, the data encrypted in place, its trailer,
  // sent whole.
  Session& t = *session_;
  const std::size_t n = std::min<std::size_t>(size, t.sizes.cbMaximumMessage);
  std::vector<char> record(t.sizes.cbHeader + n + t.sizes.cbTrailer);
  std::memcpy(record.data() + t.sizes.cbHeader, data, n);
  SecBuffer b[4];
  b[0] = {t.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
  b[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + t.sizes.cbHeader};
  b[2] = {t.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
          record.data() + t.sizes.cbHeader + n};
  b[3] = {0, SECBUFFER_EMPTY, nullptr};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
  const SECURITY_STATUS st = EncryptMessage(&t.context, 0, &desc, 0);
  if (st != SEC_E_OK) {
    Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
          ErrArg(("TLS: " + SecurityText(st)).c_str()));
  }
  const std::size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
  std::size_t sent = 0;
  while (sent < total) {
    sent += RawSend(s, &sendLimitMs_, name_, record.data() + sent, total - sent, d, what,
                    shownMs);
  }
  return n;
}

std::size_t Link::Receive(char* data, std::size_t size, const Deadline& d,
                          const char* what, std::uint64_t shownMs) {
  const SOCKET s = AsSocket(socket_);
  if (session_ == nullptr) {
    return RawReceive(s, &receiveLimitMs_, name_, data, size, d, what, shownMs);
  }
  Session& t = *session_;
  for (;;) {
    if (t.plainAt < t.plain.size()) {
      const std::size_t n = std::min(size, t.plain.size() - t.plainAt);
      std::memcpy(data, t.plain.data() + t.plainAt, n);
      t.plainAt += n;
      return n;
    }
    if (!t.incoming.empty()) {
      SecBuffer b[4];
      b[0] = {static_cast<unsigned long>(t.incoming.size()), SECBUFFER_DATA,
              t.incoming.data()};
      for (int i = 1; i < 4; ++i) b[i] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      const SECURITY_STATUS st = DecryptMessage(&t.context, &desc, 0, nullptr);
      if (st == SEC_E_OK) {
        t.plain.clear();
        t.plainAt = 0;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& x : b) {
          if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0) {
            const char* p = static_cast<const char*>(x.pvBuffer);
            t.plain.assign(p, p + x.cbBuffer);
          }
          if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer > 0) extra = &x;
        }
        if (extra != nullptr) {
          t.incoming.erase(t.incoming.begin(),
                           t.incoming.end() - static_cast<std::ptrdiff_t>(extra->cbBuffer));
        } else {
          t.incoming.clear();
        }
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg("Server closed the connection"));
      }
      if (st != SEC_E_INCOMPLETE_MESSAGE) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg(("TLS: " + SecurityText(st)).c_str()));
      }
    }
    char buf[16384];
    const std::size_t n =
        RawReceive(s, &receiveLimitMs_, name_, buf, sizeof buf, d, what, shownMs);
    t.incoming.insert(t.incoming.end(), buf, buf + n);
  }
}

bool Link::LooksAlive() {
  if (session_ != nullptr &&
      (!session_->incoming.empty() || session_->plainAt < session_->plain.size())) {
    return false;  // a reply nobody asked for, or the server's close
  }
  // The socket blocks: nothing to read, no close and no failure, is alive.
  const SOCKET s = AsSocket(socket_);
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval now{0, 0};
  const int r = select(0, &ready, nullptr, &failed, &now);
  if (r == 0) return true;
  return false;  // closed, failed, or a reply nobody asked for
}

}  // namespace redis
}  // namespace qo
