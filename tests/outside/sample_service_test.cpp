// The sample service alone, over its socket: what it stores and answers,
// and that no request it is sent, however malformed, stops it from
// serving the next.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "outside/samples/relay_protocol.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/byte_words.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::WideBytes;
using testing::WordAt;
using testing::Words;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Sets the length word of a request to its size.
std::string Sized(std::string request) {
  const std::uint32_t n = static_cast<std::uint32_t>(request.size());
  std::memcpy(request.data(), &n, 4);
  return request;
}

class SampleServiceTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    store_ = Path("store");
    const std::string port_file = Path("port");
    service_ = testing::StartProgram(ORVEX_SAMPLE_SERVICE, {port_file, store_}, Path("svc.out"), Path("svc.out"));
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return samples::ReadServicePort(port_file, &port_); }, 10000));
  }
  void TearDown() override {
    kill(service_, SIGTERM);
    EXPECT_EQ(testing::WaitChild(service_), 0) << ReadFileBytes(Path("svc.out"));
    RootedTest::TearDown();
  }

  // The reply, or "none" when no whole reply came.
  std::string Ask(const std::string& request, std::uint32_t capacity = 200) {
    std::string reply(capacity, '\0');
    std::uint32_t got = 0;
    if (!samples::ExchangeWithService(port_, request.data(), static_cast<std::uint32_t>(request.size()),
                                      reply.data(), capacity, &got, 5000)) {
      return "none";
    }
    reply.resize(got);
    return reply;
  }
  // A submission of the file with the text as key and one item.
  std::string SubmitRequest(const std::string& key, const std::u16string& path) {
    std::string request = Words({0, 2, 40, static_cast<std::uint32_t>(key.size()), 7, 8, 9, 0, 0, 0});
    request += key + '\0';
    const std::uint32_t path_at = static_cast<std::uint32_t>(request.size());
    request += WideBytes(path);
    const std::uint32_t items_at = static_cast<std::uint32_t>(request.size());
    request += Words({0x04012, 4, items_at + 12}) + Words({1234});
    std::memcpy(request.data() + 28, &items_at, 4);
    const std::uint32_t one = 1;
    std::memcpy(request.data() + 32, &one, 4);
    std::memcpy(request.data() + 36, &path_at, 4);
    return Sized(request);
  }
  std::u16string WindowsPath(const std::string& name) { return win::LinuxToWindowsPath(Path(name)); }

  std::string store_;
  std::uint16_t port_ = 0;
  pid_t service_ = -1;
};

TEST_F(SampleServiceTest, ASampleIsStoredUnderItsKeyAndFoundAgain) {
  ASSERT_TRUE(WriteFileBytes(Path("object.bin"), "the object's bytes"));
  const std::string reply = Ask(SubmitRequest("key1", WindowsPath("object.bin")));
  ASSERT_EQ(reply.size(), 20u);
  EXPECT_EQ(WordAt(reply, 4), 0u);
  const std::uint32_t handle = WordAt(reply, 8);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(ReadFileBytes(store_ + "/key1/data"), "the object's bytes");
  EXPECT_EQ(ReadFileBytes(store_ + "/key1/key"), "key1");
  EXPECT_EQ(ReadFileBytes(store_ + "/key1/items").size(), 12u);

  // Held once: the third status value is 1; found by its key, then 3.
  const std::string status = Words({16, 7, handle, 80});
  EXPECT_EQ(WordAt(Ask(status, 125), 24), 1u);
  const std::string find = Sized(Words({0, 6, 16, 4}) + "key1" + '\0');
  EXPECT_EQ(Ask(find, 12), Words({12, 1, handle}));
  const std::string held = Ask(status, 125);
  ASSERT_EQ(held.size(), 125u);
  EXPECT_EQ(WordAt(held, 8), 44u);
  EXPECT_EQ(WordAt(held, 12), 4u);
  EXPECT_EQ(held.substr(44, 4), "key1");
  EXPECT_EQ(WordAt(held, 24), 3u);
  // The same key again stores no second copy.
  ASSERT_TRUE(WriteFileBytes(Path("other.bin"), "other bytes"));
  EXPECT_EQ(WordAt(Ask(SubmitRequest("key1", WindowsPath("other.bin"))), 8), handle);
  EXPECT_EQ(ReadFileBytes(store_ + "/key1/data"), "the object's bytes");
}

TEST_F(SampleServiceTest, TheOtherSubCommandsAnswerForAHeldSample) {
  ASSERT_TRUE(WriteFileBytes(Path("object.bin"), "12345"));
  const std::uint32_t handle = WordAt(Ask(SubmitRequest("k9", WindowsPath("object.bin"))), 8);
  EXPECT_EQ(Ask(Sized(Words({0, 3, 16, 2}) + "k9" + '\0'), 8), Words({8, 0}));
  EXPECT_EQ(Ask(Sized(Words({0, 3, 16, 2}) + "zz" + '\0'), 8), Words({8, 1}));
  EXPECT_EQ(Ask(Words({16, 4, handle, 0}), 8), Words({8, 0}));
  EXPECT_EQ(Ask(Words({32, 8, handle, 1, 2, 3, 4, 5}), 8), Words({8, 0}));
  EXPECT_EQ(WordAt(Ask(Words({16, 7, handle, 0}), 125), 28), 1u);  // the state set
  // Values: the key as text, the size as a number, within the capacity.
  EXPECT_EQ(Ask(Words({20, 10, handle, 1, 10}), 35), Words({35, 0, 12, 0x08001, 2, 24}) + "k9");
  EXPECT_EQ(Ask(Words({20, 9, handle, 2, 10}), 35), Words({35, 0, 12, 0x04002, 4, 24}) + Words({5}));
  EXPECT_EQ(Ask(Words({20, 9, handle, 1, 1}), 26), Words({26, 0, 12, 0x08001, 1, 24}) + "k");
  EXPECT_EQ(WordAt(Ask(Words({20, 9, handle, 7, 10}), 35), 4), 1u);  // no such selector
  // Discarded: gone from the store and unknown.
  EXPECT_EQ(Ask(Words({16, 5, handle, 0}), 8), Words({8, 0}));
  EXPECT_FALSE(fs::exists(store_ + "/k9"));
  EXPECT_EQ(Ask(Words({16, 4, handle, 0}), 8), Words({8, 1}));
}

TEST_F(SampleServiceTest, AScrambledTemporaryFileIsStoredUnscrambled) {
  std::string scrambled = "plain text";
  for (char& c : scrambled) c = static_cast<char>(c ^ 0xA7);
  ASSERT_TRUE(WriteFileBytes(Path("ORX1.tmp"), scrambled));
  EXPECT_EQ(WordAt(Ask(SubmitRequest("k2", u"?c?" + WindowsPath("ORX1.tmp"))), 4), 0u);
  EXPECT_EQ(ReadFileBytes(store_ + "/k2/data"), "plain text");
}

TEST_F(SampleServiceTest, MalformedRequestsFailAndAGoodOneStillWorks) {
  ASSERT_TRUE(WriteFileBytes(Path("object.bin"), "bytes"));
  fs::create_directories(Path("folder"));
  const std::string good = SubmitRequest("good", WindowsPath("object.bin"));
  auto with = [&](std::size_t at, std::uint32_t value) {
    std::string r = good;
    std::memcpy(r.data() + at, &value, 4);
    return r;
  };
  std::string unterminated = good;
  unterminated[40 + 4] = 'x';  // the key's terminator
  std::string path_cut = good.substr(0, 40 + 5 + 4);  // the path without its end
  const std::string cases[] = {
      with(0, 9999),                       // a length that is not the request's
      with(8, 5000),                       // text offset past the end
      with(12, 3000),                      // text longer than allowed and than the request
      Sized(unterminated),                 // text without terminator
      Sized(path_cut),                     // path without terminator
      with(28, 4000),                      // item table past the end
      with(32, 1000),                      // more items than fit
      with(good.size() - 8, 70000),        // an item's value past the end
      SubmitRequest("dir", WindowsPath("folder")),  // not a regular file
      SubmitRequest("missing", WindowsPath("missing.bin")),
      Sized(Words({0, 2}) + std::string(2100, 'a')),  // over 2,088 bytes
      Words({8, 99}),                      // an unknown sub-command
      Words({16, 7, 12345, 80}),           // an unknown handle
      Sized(Words({0, 6, 16, 200}) + std::string(10, 'k') + '\0'),  // key length past the end
      "",                                  // nothing at all
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(std::to_string(request.size()) + " bytes");
    const std::string reply = Ask(request);
    if (request.size() > samples::kMaxRequestBytes) {
      EXPECT_EQ(reply, "none");  // refused by the framing
    } else if (WordAt(request, 4) == 6) {
      EXPECT_EQ(WordAt(reply, 4), 0u) << "not found";
    } else {
      EXPECT_EQ(WordAt(reply, 4), 1u) << "failed";
    }
  }
  // A frame cut short, and one claiming more than the service takes.
  for (const std::string& head : {Words({40, 20}) + std::string(10, 'a'), Words({1u << 30, 20})}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    shutdown(fd, SHUT_WR);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed without a reply
    close(fd);
  }
  // A reply is never longer than the capacity asked.
  EXPECT_EQ(Ask(Words({12, 1, 0}), 6).size(), 6u);
  EXPECT_TRUE(fs::is_empty(store_));
  EXPECT_EQ(WordAt(Ask(good), 4), 0u);
  EXPECT_EQ(ReadFileBytes(store_ + "/good/data"), "bytes");
}

TEST_F(SampleServiceTest, AKeyThatIsNoPlainWordNamesTheFolderByHandle) {
  ASSERT_TRUE(WriteFileBytes(Path("object.bin"), "x"));
  const std::string reply = Ask(SubmitRequest("../../escape", WindowsPath("object.bin")));
  ASSERT_EQ(WordAt(reply, 4), 0u);
  EXPECT_EQ(ReadFileBytes(store_ + "/sample-" + std::to_string(WordAt(reply, 8)) + "/key"), "../../escape");
  EXPECT_FALSE(fs::exists(Path("escape")));
}

}  // namespace
}  // namespace orvex
