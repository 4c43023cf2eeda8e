// Update transfers against the loopback update server and proxy: URL
// kinds, statuses, Basic and NTLM towards the server and the proxy, broken
// and slow replies, aborts, and the progress texts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/resource_chain.h"
#include "platform/crt.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "platform/wnet.h"
#include "plugins/fetch/http_client.h"
#include "plugins/fetch/transfers.h"
#include "tests/plugins/update_host.h"
#include "tests/support/http_peer.h"
#include "tests/support/ntlm_check.h"
#include "tests/support/test_root.h"

namespace orvex::fetch {
namespace {

using orvex::testing::Auth;
using orvex::testing::Fault;
using orvex::testing::HttpPeer;
using orvex::testing::PeerFile;
using orvex::testing::ReadFileBytes;
using orvex::testing::TheUpdateHost;
using Clock = std::chrono::steady_clock;

std::u16string W(const std::string& text) { return win::WideFromUtf8(text); }

// NEGOTIATE as our secur32 sends it: Unicode, OEM, request target, NTLM,
// always sign, extended session security, 128 and 56 bits; no names.
std::string NegotiateToken() {
  // The message is 32 bytes: signature, type 1, the flags as little-endian 0xA0088207, then two
  // empty name fields whose length is 0 and whose offset is 32, the end of the message. The tests
  // compare it byte for byte, so a change in the flags the client asks for shows up here.
  const orvex::testing::ByteString m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0,  0, 0, 0x07, 0x82, 0x08, 0xA0,
                                        0,   0,   0,   0,   32,  0,   0,   0, 0, 0, 0, 0, 32,   0,    0,    0};
  return orvex::testing::Base64Of(m);
}

// Only the body and the fault are set. Tests that need a login or a slow reply fill in the other
// fields on the returned copy before they serve it.
PeerFile Body(const std::string& body, Fault fault = Fault::kNone) {
  PeerFile file;
  file.body = body;
  file.fault = fault;
  return file;
}

// GoogleTest builds a new fixture for each test, so settings, proxy and abort flag in session_
// start afresh. Calls that take no session, such as SetSocketWaitSecondsForTesting, are not
// covered by that.
class FetchTransfersTest : public orvex::testing::UpdateModuleTest {
 protected:
  void SetUp() override {
    UpdateModuleTest::SetUp();
    // These two values surface in the User-Agent that Head() expects, so they must change together
    // with it. The build packs major * 1000 + minor above a low byte: 5002 << 8 | 7 is read back
    // as 5.2.7.
    Owner().database_version.store(12345);
    Owner().base_build.store(((5 * 1000 + 2) << 8) | 7);
    session_.settings = DefaultUpdaterSettings();
  }

  std::u16string Target(const std::string& name = "got/update.ver") { return win::LinuxToWindowsPath(Path(name)); }

  // A size of -1 means that no size is expected, which leaves only the session's own limit. The
  // wide copy of the URL is a temporary, but it lives until DownloadUrl has returned.
  DWORD Get(const std::string& url, const char16_t* user = nullptr, const char16_t* password = nullptr,
            std::int32_t size = -1) {
    return DownloadUrl(&session_, W(url).c_str(), Target().c_str(), user, password, size, 0);
  }

  // Changes session_.settings only, so it has to run before the Get it is meant for. The address
  // is fixed to loopback; only the port differs between peers. Empty strings stand for a proxy
  // without credentials.
  void UseProxy(const HttpPeer& proxy, const char16_t* user, const char16_t* password) {
    session_.settings.UseProxy = 1;
    CopyBounded(session_.settings.Proxy, u"127.0.0.1", 256);
    session_.settings.ProxyPort = proxy.port();
    CopyBounded(session_.settings.ProxyUsername, user, 256);
    CopyBounded(session_.settings.ProxyPassword, password, 256);
  }

  // Gives the request head as the peer records it, without the blank line that ends it, so a test
  // can append further header lines. The header order counts because whole strings are compared.
  // The target is a path towards a server and the full URL towards a proxy; the host keeps its
  // port.
  std::string Head(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.0\r\n"
           "Accept: */*\r\n"
           "User-Agent: ORVEX Update (Windows; U; 32bit; VDB 12345; BPC 5.2.7; OS: 5.1.2600 SP 3.0 NT)\r\n"
           "Host: " + host + "\r\n"
           "Connection: close\r\n"
           "X-ORVEX-Mode: passive\r\n"
           "Pragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n";
  }

  // Removes the first match only and returns the head unchanged when there is none. Pass the line
  // with its CRLF, or an empty line would stay behind and break the comparison.
  std::string Without(std::string head, const std::string& line) {
    std::size_t at = head.find(line);
    if (at != std::string::npos) head.erase(at, line.size());
    return head;
  }

  CTransferSession session_;
};

TEST_F(FetchTransfersTest, GetsAFileWithTheHeadByteForByte) {
  HttpPeer server;
  server.Serve("/dir/update.ver", Body("[SETUP]\r\n"));
  // The mixed-case scheme shows that the scheme is matched without regard to case.
  ASSERT_EQ(Get("HtTp://" + server.HostText() + "/dir/update.ver"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "[SETUP]\r\n");
  auto requests = server.Requests();
  // This has to be an ASSERT: with no request recorded, requests[0] below would read past the end
  // of the vector.
  ASSERT_EQ(requests.size(), 1u);
  // The port of the URL is connected to and stays in the Host header.
  EXPECT_EQ(requests[0].head, Head("/dir/update.ver", server.HostText()));
}

TEST_F(FetchTransfersTest, HostNamesComeFromTheRootsHostsFile) {
  HttpPeer server;
  server.Serve("/update.ver", Body("named"));
  std::filesystem::create_directories(Path("windows/system32/drivers/etc"));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("windows/system32/drivers/etc/hosts"),
                                             "127.0.0.1 update.example.test\n"));
  // The hosts file maps only the bare name. The port comes from the URL, and the Host header must
  // carry the name and not the address it resolved to.
  const std::string host = "update.example.test:" + std::to_string(server.port());
  ASSERT_EQ(Get("http://" + host + "/update.ver"), kRunDone);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].head, Head("/update.ver", host));
}

// Each row pairs one reply with the result of the whole transfer. 102 and 302 give the same result
// as 404, while 400, 403 and 500 each have their own.
TEST_F(FetchTransfersTest, StatusesAndBrokenRepliesGiveTheirResults) {
  struct Case {
    const char* what;
    PeerFile file;
    DWORD result;
  };
  // The status code goes out only together with Fault::kStatus, so both fields are set here.
  auto status = [](int code) {
    PeerFile f;
    f.fault = Fault::kStatus;
    f.status = code;
    return f;
  };
  PeerFile long_line = Body("12345678", Fault::kLongHeaderLine);
  const Case cases[] = {
      {"1xx", status(102), kRunNotFound},
      {"302", status(302), kRunNotFound},
      {"400", status(400), kRunHttpFailed},
      {"403", status(403), kRunForbidden},
      {"404", status(404), kRunNotFound},
      {"500", status(500), kRunServerError},
      {"bad status line", Body("x", Fault::kBadStatusLine), kRunBadStatusLine},
      // The line is cut at 2047 bytes; its rest is a header of its own.
      {"long line", long_line, kRunDamaged},
      {"short body", Body(std::string(3000, 's'), Fault::kShortBody), kRunReceiveFailed},
      {"body past its length", Body(std::string(3000, 'l'), Fault::kLongBody), kRunDamaged},
      {"reset mid-body", Body(std::string(200000, 'r'), Fault::kResetMidBody), kRunReceiveFailed},
      {"no length", Body("plain", Fault::kNoLength), kRunDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each row starts the request list empty, so the count below belongs to this
    // row alone.
    HttpPeer server;
    server.Serve("/f.oup", c.file);
    EXPECT_EQ(Get("http://" + server.HostText() + "/f.oup"), c.result);
    // One request for every row: no broken reply is retried, and the 302 is not followed.
    EXPECT_EQ(server.Requests().size(), 1u);
    // A failure leaves no partial file.
    EXPECT_EQ(std::filesystem::exists(Path("got/update.ver")), c.result == kRunDone);
    // The one successful row leaves its file behind, which would spoil the existence check of a
    // row added after it. Removing a file that is not there does no harm.
    std::filesystem::remove(Path("got/update.ver"));
  }
  HttpPeer server;
  // A path that was never served gets a 404 from the peer, and last_error_code then holds the HTTP
  // status itself rather than a system error.
  EXPECT_EQ(Get("http://" + server.HostText() + "/missing"), kRunNotFound);
  EXPECT_EQ(Owner().last_error_code.load(), 404u);
}

TEST_F(FetchTransfersTest, TheExpectedSizeBoundsTheBody) {
  HttpPeer server;
  // Without a length header the client cannot refuse the body up front; it has to count the bytes
  // as they arrive.
  server.Serve("/a", Body(std::string(100, 'a'), Fault::kNoLength));
  // The bound is inclusive: 100 bytes against an expected 99 are damaged, against 100 they pass,
  // and with no expected size they pass too.
  EXPECT_EQ(Get("http://" + server.HostText() + "/a", nullptr, nullptr, 99), kRunDamaged);
  EXPECT_EQ(Get("http://" + server.HostText() + "/a", nullptr, nullptr, 100), kRunDone);
  EXPECT_EQ(Get("http://" + server.HostText() + "/a"), kRunDone);
  // Without either size the module key's limit holds.
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::testing::kUpdateModuleKey, &key,
                            win::KEY_READ | win::KEY_WRITE),
            0);
  // The limit is written before CopySettingsToSession, which is the call that brings it into the
  // session as download_limit. A later change to the key alone would not reach this session.
  WriteRegistryDword(key, u"MaxDownloadSize", 50);
  win::RegCloseKey(key);
  CopySettingsToSession(&session_, DefaultUpdaterSettings());
  EXPECT_EQ(session_.download_limit, 50u);
  EXPECT_EQ(Get("http://" + server.HostText() + "/a"), kRunDamaged);
  // The successful runs above left a file under this name, so this also shows that a failed
  // transfer does not leave an older download in place.
  EXPECT_FALSE(std::filesystem::exists(Path("got/update.ver")));
}

TEST_F(FetchTransfersTest, UrlKindsAndUnknownSchemes) {
  HttpPeer server;
  // ClassifyUrl below does recognise ftp as a kind of its own, yet a download from it is refused
  // just like an unknown scheme, and before any connection is made.
  EXPECT_EQ(Get("ftp://" + server.HostText() + "/update.ver"), kRunBadUrl);
  EXPECT_EQ(Get("gopher://" + server.HostText() + "/update.ver"), kRunBadUrl);
  EXPECT_TRUE(server.Requests().empty());
  struct Case {
    const char16_t* url;
    DWORD kind;
    const char16_t *host, *folder, *file;
  } cases[] = {
      {u"http://h:8080/dir/update.ver", kUrlHttp, u"h:8080", u"/dir/", u"update.ver"},
      {u"HTTP://h", kUrlHttp, u"h", u"", u""},
      {u"ftp://f/x/y", kUrlFtp, u"f", u"/x/", u"y"},
      {u"C:\\upd\\update.ver", kUrlFile, u"", u"C:\\upd\\", u"update.ver"},
      {u"\\\\srv\\share\\upd\\update.ver", kUrlFile, u"", u"\\\\srv\\share\\upd\\", u"update.ver"},
      {u"file:D:/x/", kUrlFile, u"", u"D:\\x\\", u""},
  };
  for (const auto& c : cases) {
    DWORD kind = 0;
    WCHAR host[256], folder[260], file[256];
    ASSERT_TRUE(ClassifyUrl(c.url, &kind, host, 256, folder, 260, file, 256)) << win::Utf8FromWide(c.url);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(std::u16string(host), c.host);
    EXPECT_EQ(std::u16string(folder), c.folder);
    EXPECT_EQ(std::u16string(file), c.file);
  }
}

// MakeFolderUrl rewrites the URL in place: backslashes become slashes and a closing slash is added
// if there is none. The root is cut after the host and port, after the share, or after the drive
// letter, and has no closing slash.
TEST_F(FetchTransfersTest, FolderUrlsAndRoots) {
  struct Case {
    const char16_t *url, *folder, *root;
  } cases[] = {
      {u"http://h:81/a/b", u"http://h:81/a/b/", u"http://h:81"},
      {u"FILE://srv/share/upd", u"FILE://srv/share/upd/", u"FILE://srv/share"},
      {u"\\\\srv\\share\\x\\", u"//srv/share/x/", u"//srv/share"},
      {u"C:\\upd", u"C:/upd/", u"C:"},
  };
  for (const auto& c : cases) {
    // The buffer must be larger than the URL because the closing slash is added in the same
    // buffer.
    WCHAR url[300], root[300];
    CopyBounded(url, c.url, 300);
    MakeFolderUrl(url, 300, root, 300);
    EXPECT_EQ(std::u16string(url), c.folder);
    EXPECT_EQ(std::u16string(root), c.root);
  }
}

TEST_F(FetchTransfersTest, NamesThatDoNotResolveAndClosedPorts) {
  EXPECT_EQ(Get("http://nowhere.test/update.ver"), kRunLookupFailed);
  EXPECT_EQ(Owner().last_error_code.load(), static_cast<DWORD>(win::WSAHOST_NOT_FOUND));
  // The peer lives only inside the inner block. Once it is destroyed nothing listens on its port,
  // which gives a port number that was valid a moment ago and now refuses connections.
  std::uint16_t port;
  {
    HttpPeer closed;
    port = closed.port();
  }
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(port) + "/update.ver"), kRunConnectFailed);
  // A host the host refuses is not asked.
  HttpPeer server;
  // With this flag the update host turns the server down. The result is the same as for a closed
  // port, but the empty request list proves that the peer was never contacted.
  TheUpdateHost().refuse_hosts = true;
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunConnectFailed);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FetchTransfersTest, BasicTowardsTheServer) {
  HttpPeer server;
  server.SetCredentials("user", "secret");
  PeerFile file = Body("payload");
  file.auth = Auth::kBasic;
  server.Serve("/update.ver", file);
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"secret"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "payload");
  auto requests = server.Requests();
  // Two requests: the server's challenge comes first, and the credentials follow only in answer to
  // it. They are appended after the usual head, as the Base64 form of user:password.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].head, Head("/update.ver", server.HostText()) + "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
  // Credentials passed by the caller that the server accepts must not lead to a question.
  EXPECT_TRUE(TheUpdateHost().prompts.empty());
}

TEST_F(FetchTransfersTest, RejectedCredentialsAskTheUserWithoutTheStoredPassword) {
  HttpPeer server;
  server.SetCredentials("user", "secret");
  PeerFile file = Body("payload");
  file.auth = Auth::kBasic;
  server.Serve("/update.ver", file);
  // The answer is queued before the transfer because the prompt is raised from inside Get. The
  // caller's password is wrong, so success can come only from this entry.
  TheUpdateHost().credentials.push_back({u"user", u"secret"});
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"wrong"), kRunDone);
  auto& prompts = TheUpdateHost().prompts;
  ASSERT_EQ(prompts.size(), 1u);
  // The prompt is filled with the rejected user name but not with the password, and its text names
  // the server so that the user knows who is asking.
  EXPECT_EQ(prompts[0].user, u"user");
  EXPECT_EQ(prompts[0].password, u"");
  EXPECT_NE(prompts[0].prompt.find(W(server.HostText())), std::u16string::npos);
  // A cancelled prompt ends with 8.
  TheUpdateHost().credentials.push_back({u"", u""});
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"wrong"), kRunServerAuthFailed);
}

TEST_F(FetchTransfersTest, AnUnknownSchemeGivesEightAfterOneRequest) {
  HttpPeer server;
  PeerFile file = Body("x");
  file.auth = Auth::kOther;
  server.Serve("/update.ver", file);
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"secret"), kRunServerAuthFailed);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(FetchTransfersTest, NtlmTowardsTheServerOnOneConnection) {
  HttpPeer server;
  // The peer knows the account with a backslash while the caller passes it with a slash, so the
  // login passes only if the client splits the name into domain and user.
  server.SetCredentials("DOM\\user", "secret");
  PeerFile file = Body("ntlm body");
  file.auth = Auth::kNtlm;
  server.Serve("/update.ver", file);
  // "domain/user" is the domain and the user.
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", u"DOM/user", u"secret"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "ntlm body");
  EXPECT_EQ(server.NtlmPassed(), 1);
  auto requests = server.Requests();
  // The three requests are the plain one that is challenged, the NEGOTIATE leg and the
  // AUTHENTICATE leg. NTLM authenticates a connection and not a request, so the last two must
  // share one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  // Every leg keeps the connection; the head's own "Connection: close"
  // gives way to the leg's.
  const std::string base = Without(Head("/update.ver", server.HostText()), "Connection: close\r\n");
  EXPECT_EQ(requests[1].head, base + "Authorization: NTLM " + NegotiateToken() + "\r\nConnection: Keep-Alive\r\n");
  EXPECT_EQ(requests[2].head.substr(0, base.size()), base);
  // The last leg answers a server challenge and cannot be compared whole. This prefix is the
  // Base64 form of the signature, its zero byte and message type 3.
  EXPECT_NE(requests[2].head.find("\r\nAuthorization: NTLM TlRMTVNTUAAD"), std::string::npos);
  // 21 is the length of the string compared: 17 characters of header between two CRLF pairs.
  EXPECT_EQ(requests[2].head.substr(requests[2].head.size() - 21), "\r\nConnection: Close\r\n");
}

// Here the peer sends the file in answer to the first NTLM leg, without a challenge. The client
// must read the body from that same socket; asking again would make a third request.
TEST_F(FetchTransfersTest, AnNtlmLegAnsweredWithTheFileKeepsItsSocketForTheBody) {
  HttpPeer server;
  PeerFile file = Body(std::string(20000, 'b'));
  file.auth = Auth::kNtlmFirstLeg;
  server.Serve("/update.ver", file);
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"secret"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), std::string(20000, 'b'));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(FetchTransfersTest, NtlmWithTheWrongPasswordFails) {
  HttpPeer server;
  server.SetCredentials("DOM\\user", "secret");
  PeerFile file = Body("x");
  file.auth = Auth::kNtlm;
  server.Serve("/update.ver", file);
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver", u"DOM\\user", u"guess"), kRunServerAuthFailed);
  // Exactly one failed check: the wrong password is not tried a second time.
  EXPECT_EQ(server.NtlmFailed(), 1);
  EXPECT_FALSE(std::filesystem::exists(Path("got/update.ver")));
}

TEST_F(FetchTransfersTest, BasicTowardsTheProxy) {
  HttpPeer server, proxy;
  server.Serve("/dir/update.ver", Body("via proxy"));
  proxy.BeProxy(Auth::kBasic);
  proxy.SetCredentials("puser", "ppass");
  UseProxy(proxy, u"puser", u"ppass");
  ASSERT_EQ(Get("http://" + server.HostText() + "/dir/update.ver"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "via proxy");
  auto requests = proxy.Requests();
  // The proxy sees both the challenged and the authorised request, but forwards only the second,
  // so the server counts one.
  ASSERT_EQ(requests.size(), 2u);
  const std::string head = Head("http://" + server.HostText() + "/dir/update.ver", server.HostText());
  EXPECT_EQ(requests[0].head, head);
  EXPECT_EQ(requests[1].head, head + "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(FetchTransfersTest, ProxyWithoutCredentialsGivesSeventeen) {
  HttpPeer server, proxy;
  server.Serve("/update.ver", Body("x"));
  proxy.BeProxy(Auth::kBasic);
  proxy.SetCredentials("puser", "ppass");
  UseProxy(proxy, u"", u"");
  // The first run has no credentials to answer with, the second has wrong ones. Both end with the
  // proxy's own result, not the one for a failed server login, and neither reaches the server.
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunProxyAuthFailed);
  UseProxy(proxy, u"puser", u"wrong");
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunProxyAuthFailed);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FetchTransfersTest, NtlmTowardsTheProxyOnOneConnection) {
  HttpPeer server, proxy;
  server.Serve("/update.ver", Body("through ntlm"));
  proxy.BeProxy(Auth::kNtlm);
  proxy.SetCredentials("user", "proxy secret");
  UseProxy(proxy, u"user", u"proxy secret");
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "through ntlm");
  EXPECT_EQ(proxy.NtlmPassed(), 1);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  const std::string head = Head("http://" + server.HostText() + "/update.ver", server.HostText());
  // On this leg the head's Connection line is left out, since closing would lose the half-finished
  // login.
  EXPECT_EQ(requests[1].head, Without(head, "Connection: close\r\n") + "Proxy-Authorization: NTLM " + NegotiateToken() +
                                  "\r\nProxy-Connection: Keep-Alive\r\n");
  // Unlike the login towards the server, the last leg to the proxy keeps the complete head,
  // including its Connection: close, and adds Proxy-Connection: Close at the end. 27 is the length
  // of that ending with both CRLF pairs.
  EXPECT_EQ(requests[2].head.substr(0, head.size()), head);
  EXPECT_NE(requests[2].head.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAAD"), std::string::npos);
  EXPECT_EQ(requests[2].head.substr(requests[2].head.size() - 27), "\r\nProxy-Connection: Close\r\n");
}

TEST_F(FetchTransfersTest, ServerBasicThroughAProxyWithBasic) {
  HttpPeer server, proxy;
  server.SetCredentials("user", "secret");
  PeerFile file = Body("both");
  file.auth = Auth::kBasic;
  server.Serve("/update.ver", file);
  proxy.BeProxy(Auth::kBasic);
  proxy.SetCredentials("puser", "ppass");
  UseProxy(proxy, u"puser", u"ppass");
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", u"user", u"secret"), kRunDone);
  // These are the server's records, so they show what came through the proxy: one request that was
  // challenged and one with the server's own credentials.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].head.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
}

TEST_F(FetchTransfersTest, SilenceEndsWithElevenAtTheTimeOut) {
  HttpPeer server;
  server.Serve("/update.ver", Body("", Fault::kSilence));
  SetSocketWaitSecondsForTesting(1);
  auto start = Clock::now();
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunReceiveFailed);
  // The lower bound proves that the client did wait for its one-second limit, with 100 ms of slack
  // for timer accuracy. The upper bound is wide so that a busy machine does not fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FetchTransfersTest, AnAbortEndsATransferAtOnceWithTen) {
  struct Case {
    const char* what;
    Fault fault;
  } cases[] = {{"mid-body", Fault::kSlowDrip}, {"mid-wait", Fault::kSilence}};
  // With a wait of 30 seconds the time-out cannot be what ends a transfer within the two seconds
  // allowed below; only the abort can.
  SetSocketWaitSecondsForTesting(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPeer server;
    PeerFile file = Body(std::string(100000, 'd'), c.fault);
    // 100 bytes every 20 ms spread the 100000 bytes over about 20 seconds, so the abort after 300
    // ms falls well inside the body.
    file.drip_bytes = 100;
    file.drip_ms = 20;
    server.Serve("/update.ver", file);
    // The flag stays set after an abort. Without this reset the second case would end before it
    // sent anything, as the check after the loop shows.
    session_.abort.store(0);
    // The lambda uses the peer by reference. The future is declared after it and so is destroyed
    // first, and the destructor of a std::async future waits for the task; an early return from
    // the ASSERT below therefore cannot leave Get running against a dead peer.
    auto download = std::async(std::launch::async, [&] { return Get("http://" + server.HostText() + "/update.ver"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    AbortTransferSession(&session_);
    ASSERT_EQ(download.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(download.get(), kRunAborted);
    EXPECT_FALSE(std::filesystem::exists(Path("got/update.ver")));
  }
  // Asked for before the transfer: nothing is sent.
  HttpPeer server;
  server.Serve("/update.ver", Body("x"));
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunAborted);
  EXPECT_TRUE(server.Requests().empty());
  // A new run starts unaborted.
  CopySettingsToSession(&session_, DefaultUpdaterSettings());
  EXPECT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunDone);
}

TEST_F(FetchTransfersTest, SpeedAndTimeLeftTexts) {
  // The expected speeds are bytes per second times 1000/1024: 5000 bytes in 2 seconds give 2500,
  // then 2441, shown as 2.38 KB; 20 bytes give 9.77, cut to 9. The time left follows the unscaled
  // rate: equal parts done and left after 50 seconds leave 50, not 51. With no seconds elapsed
  // both texts are empty.
  struct Case {
    std::uint64_t done, left;
    std::uint32_t seconds;
    const char16_t *speed, *time_left;
  } cases[] = {
      {5000, 5000, 2, u"2.38 KB/sec", u"00:00:02"},
      {20, 20, 2, u"9 Bytes/sec", u"00:00:02"},
      // 100 MB: past what 32-bit products hold, the same texts.
      {100ull << 20, 100ull << 20, 50, u"2000.00 KB/sec", u"00:00:50"},
      {1000, 0, 0, u"", u""},
  };
  for (const auto& c : cases) {
    WCHAR speed[64], time_left[64];
    SpeedAndTimeLeftTexts(c.done, c.left, c.seconds, speed, time_left);
    EXPECT_EQ(std::u16string(speed), c.speed);
    EXPECT_EQ(std::u16string(time_left), c.time_left);
  }
}

TEST_F(FetchTransfersTest, ADownloadShowsItsProgressThroughTheHost) {
  HttpPeer server;
  server.Serve("/update.ver", Body(std::string(3000, 'p')));
  // The total covers the whole run and is separate from the expected size given to Get. 3000 of
  // 6144 bytes show as 2 KB of 6 KB and 48%, all rounded down.
  SetProgressTotal(&session_, 6144);
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver", nullptr, nullptr, 3000), kRunDone);
  auto& texts = TheUpdateHost().status_texts;
  ASSERT_FALSE(texts.empty());
  // Speed and time left are blank in this text, which fits a transfer that ends before a full
  // second has passed.
  EXPECT_EQ(texts.back(), u"\x1bUСостояние:\x1bRЗагрузка (" + W(server.HostText()) +
                              u")\rФайл:\x1bRupdate.ver\rЗагружено:\x1bR2 KB / 6 KB (48%)\rСкорость:\x1bR\rОсталось\x1bR");
  // Without a total only the kilobytes show.
  SetProgressTotal(&session_, -1);
  ASSERT_EQ(Get("http://" + server.HostText() + "/update.ver"), kRunDone);
  EXPECT_NE(texts.back().find(u"Загружено:\x1bR2 KB"), std::u16string::npos);
  EXPECT_EQ(texts.back().find(u"/ "), std::u16string::npos);
}

}  // namespace
}  // namespace orvex::fetch

// ---- Folders and shares ----------------------------------------------------

namespace orvex::fetch {
namespace {

class FetchSharesTest : public FetchTransfersTest {
 protected:
  void SetUp() override {
    FetchTransfersTest::SetUp();
    win::ResetWNetForTesting();
    // A scale of 0 takes the pauses out of the retry loops, so tests with ten retries still finish
    // quickly.
    SetWaitScaleForTesting(0);
    std::filesystem::create_directories(Path("share/upd"));
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("share/upd/update.ver"), "[SETUP]\r\nshared\r\n"));
    win::DefineUncShare(u"\\\\srv\\upd", Path("share"));
  }
  void TearDown() override {
    // The network and drive tables belong to the process and not to the fixture, so they are
    // cleared here for the next test, before the base class takes down its own part.
    win::ResetWNetForTesting();
    win::ResetDriveTable();
    FetchTransfersTest::TearDown();
  }
  DWORD Copy(const char16_t* path, const char16_t* user = u"", const char16_t* password = u"") {
    return DownloadUrl(&session_, path, Target().c_str(), user, password, -1, 0);
  }
};

TEST_F(FetchSharesTest, DrivePathsAndMappedSharesAreCopied) {
  std::filesystem::create_directories(Path("local"));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("local/update.ver"), "[SETUP]\r\nshared\r\n"));
  std::u16string drive_path = win::LinuxToWindowsPath(Path("local/update.ver"));
  // Makes sure the test root is seen as a drive path. As a UNC path it would go through the
  // network code, and the check for zero connections would mean nothing.
  ASSERT_EQ(drive_path.substr(1, 2), u":\\");
  ASSERT_EQ(Copy(drive_path.c_str()), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "[SETUP]\r\nshared\r\n");
  EXPECT_EQ(win::WNetAddCallsForTesting(), 0);
  // Both sources have the same content, so the first copy must go before the second can prove
  // anything.
  std::filesystem::remove(Path("got/update.ver"));
  ASSERT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("got/update.ver")), "[SETUP]\r\nshared\r\n");
  EXPECT_EQ(win::WNetAddCallsForTesting(), 1);
  // Forward slashes and FILE: name the same file.
  EXPECT_EQ(Copy(u"FILE://srv/upd/upd/update.ver"), kRunDone);
}

TEST_F(FetchSharesTest, MissingEmptyAndUnreachable) {
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\none.ver"), kRunNotFound);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("share/upd/empty.ver"), ""));
  // An empty source file counts as a read failure and not as a successful download of nothing.
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\empty.ver"), kRunReadFailed);
  EXPECT_EQ(Copy(u"\\\\nohost\\upd\\update.ver"), kRunConnectFailed);
  // The same code, 53, appears at the end of the logged message below.
  EXPECT_EQ(Owner().last_error_code.load(), win::ERROR_BAD_NETPATH);
  // The failure is logged with the function's name and the code.
  auto& messages = TheUpdateHost().messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, u"Функция: MapNetworkDrive, параметры: , возвращаемое значение: 53");
  EXPECT_EQ(messages.back().kind, 17u);
}

TEST_F(FetchSharesTest, BusyElevenTimesGivesFour) {
  // Twelve answers are queued but only eleven are used: one attempt and ten retries. The spare one
  // shows that the client's own limit ended the loop and not the end of the script.
  win::ScriptWNetAnswersForTesting(std::vector<DWORD>(12, win::ERROR_BUSY));
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunConnectFailed);
  EXPECT_EQ(win::WNetAddCallsForTesting(), 11);
  // Busy ten times, then through.
  win::ResetWNetForTesting();
  win::ScriptWNetAnswersForTesting(std::vector<DWORD>(10, win::ERROR_BUSY));
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunDone);
  EXPECT_EQ(win::WNetAddCallsForTesting(), 11);
}

// One conflict is scripted per case. No goes on to copy without another connection call, Yes makes
// a second call that succeeds, and Cancel gives the transfer up.
TEST_F(FetchSharesTest, ACredentialConflictIsPutToTheUser) {
  struct Case {
    DWORD answer;
    DWORD result;
    int calls;
  } cases[] = {{kAnswerNo, kRunDone, 1}, {kAnswerYes, kRunDone, 2}, {kAnswerCancel, kRunConnectFailed, 1}};
  for (const auto& c : cases) {
    win::ResetWNetForTesting();
    // Clears the messages of the previous case, so messages[0] below is the question asked in this
    // one.
    orvex::testing::ResetUpdateHost();
    win::ScriptWNetAnswersForTesting({win::ERROR_SESSION_CREDENTIAL_CONFLICT});
    TheUpdateHost().answers = {c.answer};
    EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver", u"bob", u"pw"), c.result);
    EXPECT_EQ(win::WNetAddCallsForTesting(), c.calls);
    ASSERT_FALSE(TheUpdateHost().messages.empty());
    EXPECT_EQ(TheUpdateHost().messages[0].style, 35u);
    EXPECT_NE(TheUpdateHost().messages[0].text.find(u"\\\\srv\\upd уже"), std::u16string::npos);
  }
}

TEST_F(FetchSharesTest, RejectedLogonAsksForCredentialsAndExtendedErrorsAreShown) {
  // The second answer stands for the attempt with the credentials from the prompt. As for an HTTP
  // login, the prompt offers the user name but leaves the password blank.
  win::ScriptWNetAnswersForTesting({win::ERROR_LOGON_FAILURE, win::NO_ERROR});
  TheUpdateHost().credentials.push_back({u"bob", u"right"});
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver", u"bob", u"wrong"), kRunDone);
  ASSERT_EQ(TheUpdateHost().prompts.size(), 1u);
  EXPECT_EQ(TheUpdateHost().prompts[0].user, u"bob");
  EXPECT_EQ(TheUpdateHost().prompts[0].password, u"");
  orvex::testing::ResetUpdateHost();
  // For an extended error the text and the provider's name come from the network layer, and the
  // message joins them as provider, colon, text.
  win::ScriptWNetAnswersForTesting({win::ERROR_EXTENDED_ERROR}, 9, u"offline", u"Test Network");
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunConnectFailed);
  ASSERT_FALSE(TheUpdateHost().messages.empty());
  EXPECT_EQ(TheUpdateHost().messages[0].text, u"Test Network: offline");
  EXPECT_EQ(TheUpdateHost().messages[0].kind, 8u);
}

TEST_F(FetchSharesTest, DisconnectLanDropsTheConnectionAfterTheCopy) {
  session_.settings.DisconnectLan = 1;
  ASSERT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunDone);
  // Cancelling the connection is used as a probe: not connected means the copy has already dropped
  // it. With the setting off the same call succeeds, so the connection was still there, and the
  // probe itself then removes it.
  EXPECT_EQ(win::WNetCancelConnection2W(u"\\\\srv\\upd", 0, win::TRUE), win::ERROR_NOT_CONNECTED);
  session_.settings.DisconnectLan = 0;
  ASSERT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunDone);
  EXPECT_EQ(win::WNetCancelConnection2W(u"\\\\srv\\upd", 0, win::TRUE), win::NO_ERROR);
}

TEST_F(FetchSharesTest, OnWindows9xARefusedLogonIsTriedWithoutCredentials) {
  win::EmulatedPlatform nine_x;
  nine_x.platform_id = win::VER_PLATFORM_WIN32_WINDOWS;
  nine_x.major = 4;
  nine_x.minor = 10;
  win::SetEmulatedPlatformForTesting(nine_x);
  win::ScriptWNetAnswersForTesting({win::ERROR_LOGON_FAILURE, win::ERROR_LOGON_FAILURE});
  // Both connection attempts are refused, yet the file is copied: on this platform a refused logon
  // does not end the transfer, and the user is not asked.
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver", u"bob", u"pw"), kRunDone);
  EXPECT_EQ(win::WNetAddCallsForTesting(), 2);
  EXPECT_TRUE(TheUpdateHost().prompts.empty());
  // The emulated platform outlives the test and has to be put back. The checks above are EXPECTs,
  // so a failed one still gets to this line.
  win::ResetEmulatedPlatformForTesting();
}

TEST_F(FetchSharesTest, FileOperationsRetryAndMakeFolders) {
  // Unique names from the pattern, each created empty.
  win::srand(3);
  std::u16string pattern = win::LinuxToWindowsPath(Path("local")) + u"\\orx%04X.oup";
  std::filesystem::create_directories(Path("local"));
  WCHAR first[260], second[260];
  ASSERT_TRUE(CreateUniqueFile(pattern.c_str(), first, 260));
  win::srand(3);  // the same draws: the second name must differ
  ASSERT_TRUE(CreateUniqueFile(pattern.c_str(), second, 260));
  EXPECT_NE(std::u16string(first), std::u16string(second));
  EXPECT_EQ(std::filesystem::file_size(win::WindowsToLinuxPath(first)), 0u);
  // The placeholder %04X is four characters long and is replaced by four hex digits, so the name
  // is as long as the pattern.
  EXPECT_EQ(std::u16string(first).size(), pattern.size());
  // Copies and new files make their folders.
  std::u16string deep = win::LinuxToWindowsPath(Path("a/b/c/copy.ver"));
  EXPECT_TRUE(CopyFileRetry(first, deep.c_str()));
  EXPECT_TRUE(std::filesystem::exists(Path("a/b/c/copy.ver")));
  std::u16string made = win::LinuxToWindowsPath(Path("x/y/new.bin"));
  // The share mode of 0 is what makes the later open fail for as long as this handle is held.
  HANDLE file = CreateFileWithDirs(made.c_str(), win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(file, win::INVALID_HANDLE_VALUE);
  // Held without sharing, the file cannot be opened; the open retries
  // six times and then fails with the sharing violation.
  HANDLE again = OpenFileRetry(made.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                               win::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(again, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  // The handle must be closed before the delete, since a file held without sharing cannot be
  // deleted either. The second delete fails because the file is already gone.
  win::CloseHandle(file);
  EXPECT_TRUE(DeleteFileRetry(made.c_str()));
  EXPECT_FALSE(DeleteFileRetry(made.c_str()));
}

TEST_F(FetchSharesTest, NoNetworkEndsQuietly) {
  // Eleven answers are enough for the attempts a busy share gets, so even a client that retried
  // would not reach a working connection. Unlike an unreachable host, a missing network has its
  // own result and logs nothing.
  win::ScriptWNetAnswersForTesting(std::vector<DWORD>(11, win::ERROR_NO_NETWORK));
  EXPECT_EQ(Copy(u"\\\\srv\\upd\\upd\\update.ver"), kRunNoNetwork);
  EXPECT_TRUE(TheUpdateHost().messages.empty());
}

}  // namespace
}  // namespace orvex::fetch
