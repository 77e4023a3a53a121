// TLS on Windows (Schannel, under wine): the fixture's TLS server, which
// wants a client certificate, reached with the CA file, the names checked as
// on Linux, and the client certificate from a PKCS#12 file (cert= and key=
// both name it).
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/redis_env.h"

namespace qo_redis_test {
namespace {

TEST(RedisTlsWin32Test, CertificatesAndNamesAreChecked) {
  const std::string t = std::string(QO_REDIS_DIR) + "/tls/";
  const std::string server = "127.0.0.1:" + std::to_string(ServerPort("tls"));
  const std::string client = "cert=" + t + "client.p12&key=" + t + "client.p12";
  const std::string ca = "ca=" + t + "ca.crt";
  struct Case {
    std::string connect;
    int code;
    std::string text;  // the start of the failure's text
  };
  const std::string refused = "server " + server + " unreachable: ";
  const Case cases[] = {
      {"rediss://" + server + "?" + ca + "&" + client, 0, ""},
      {"rediss://localhost:" + std::to_string(ServerPort("tls")) + "?" + ca + "&" + client,
       0, ""},
      {"rediss://" + server + "?" + ca + "&" + client + "&servername=other.example", 530,
       refused + "TLS: handshake failed: hostname mismatch"},
      {"rediss://" + server + "?" + ca + "&" + client + "&servername=127.0.0.2", 530,
       refused + "TLS: handshake failed: IP address mismatch"},
      {"rediss://" + server + "?" + ca + "&" + client +
           "&servername=other.example&checkname=no",
       0, ""},
      {"rediss://" + server + "?ca=" + t + "other-ca.crt&" + client, 530,
       refused + "TLS: handshake failed: self-signed certificate in certificate chain"},
      // A chain that ends at a CA of the same name and serial number as the
      // CA file's, but not at that very certificate.
      {"rediss://127.0.0.1:" + std::to_string(ServerPort("tls-forged")) + "?" + ca, 530,
       "TLS: handshake failed: "},
      // Without ca=, the system's store, which does not know the test's CA.
      {"rediss://" + server + "?" + client, 530, refused + "TLS: handshake failed: "},
      // TLS 1.2: the server refuses a client without a certificate in the
      // handshake.
      {"rediss://" + server + "?" + ca, 530, refused + "TLS: handshake failed: "},
      {"rediss://" + server + "?ca=" + t + "missing.crt&" + client, 530,
       "TLS: cannot read the CA file"},
      {"rediss://" + server + "?" + ca + "&cert=" + t + "client.crt&key=" + t + "client.key",
       530, "TLS: cannot use the key: on Windows cert= and key= name one PKCS#12 file"},
  };
  const std::string name = UniqueName("tls");
  for (const Case& c : cases) {
    QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
    ASSERT_NE(q, nullptr);
    const int opened = q->Open(1, name.c_str(), 0, c.connect.c_str());
    EXPECT_EQ(opened, c.code) << c.connect << ": " << q->GetErrorText();
    if (c.code != 0) {
      EXPECT_NE(std::string(q->GetErrorText()).find(c.text), std::string::npos)
          << c.connect << ": " << q->GetErrorText();
      continue;
    }
    // Records go through the session both ways.
    qo::CMsg msg = Inline(7);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    qo::CMsg out{};
    ASSERT_EQ(q->Get(&out), 0) << q->GetErrorText();
    EXPECT_EQ(TagOf(out), 7u);
  }
}

// A server without TLS behind rediss:// answers the ClientHello's first
// record at once, with the text Linux gives, not after the timeout; the
// cases above shook hands through the same framing.
TEST(RedisTlsWin32Test, APlainServerIsToldAtOnce) {
  const std::string port = std::to_string(ServerPort("plain"));
  const std::string connect = "rediss://127.0.0.1:" + port + "?timeout=30000&ca=" +
                              std::string(QO_REDIS_DIR) + "/tls/ca.crt";
  QueuePtr q = NewQueue(RedisPlugin(), "CMsgQueueRedis");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Open(1, "plain-tls", 0, connect.c_str()), 530);
  EXPECT_EQ(std::string(q->GetErrorText()),
            "server 127.0.0.1:" + port +
                " unreachable: TLS: the server does not speak TLS (it answered the "
                "handshake in plain text)");
}

// The key containers of the user's default RSA provider.
std::set<std::string> KeyContainers() {
  std::set<std::string> names;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    return names;
  }
  char name[1024];
  for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
    DWORD size = sizeof name;
    if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name),
                           &size, flag)) {
      break;
    }
    names.insert(name);
  }
  CryptReleaseContext(provider, 0);
  return names;
}

// The client's key, which the PKCS#12 file's import stores in the user's key
// store while the queue's connections use it, is gone from it when the
// queue is.
TEST(RedisTlsWin32Test, TheClientKeyLeavesNoContainerBehind) {
  const std::string t = std::string(QO_REDIS_DIR) + "/tls/";
  const std::string connect = "rediss://127.0.0.1:" + std::to_string(ServerPort("tls")) +
                              "?ca=" + t + "ca.crt&cert=" + t + "client.p12&key=" + t +
                              "client.p12";
  const std::set<std::string> before = KeyContainers();
  for (int round = 0; round < 2; ++round) {
    QueuePtr q = OpenRedis(UniqueName("tls-key"), connect);
    ASSERT_NE(q, nullptr);
    qo::CMsg msg = Inline(3);
    ASSERT_EQ(q->Put(&msg), 0) << q->GetErrorText();
    if (KeyContainers() == before) {
      GTEST_SKIP() << "the import stored the key in no container of the RSA provider";
    }
  }
  EXPECT_EQ(KeyContainers(), before);
}

// Many records in a row, from one connection to another, arrive whole and
// in order through the sessions' buffers.
TEST(RedisTlsWin32Test, ManyRecordsCrossTheSessionInOrder) {
  const std::string t = std::string(QO_REDIS_DIR) + "/tls/";
  const std::string connect = "rediss://127.0.0.1:" + std::to_string(ServerPort("tls")) +
                              "?ca=" + t + "ca.crt&cert=" + t + "client.p12&key=" + t +
                              "client.p12";
  const std::string name = UniqueName("tls-many");
  QueuePtr writer = OpenRedis(name, connect);
  QueuePtr reader = OpenRedis(name, connect, 2);
  ASSERT_TRUE(writer && reader);
  constexpr std::uint32_t kRecords = 500;
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    qo::CMsg msg = Inline(i);
    ASSERT_EQ(writer->Put(&msg), 0) << writer->GetErrorText();
  }
  EXPECT_EQ(reader->GetCount(), kRecords);
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    qo::CMsg out{};
    ASSERT_EQ(reader->Get(&out), 0) << reader->GetErrorText();
    ASSERT_EQ(TagOf(out), i);
  }
  EXPECT_TRUE(reader->IsEmpty());
  Tally().moved += kRecords;
}

}  // namespace
}  // namespace qo_redis_test
