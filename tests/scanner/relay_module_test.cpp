// The scanner's side of the sample-submission module: SubmitSample over a
// real session with our engine and our module orvex.006 running in the
// engine CPU, its client scripted, and the host requests the module makes.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "outside/engines/samples.h"
#include "platform/enginecpu/guest_space.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/relay_module.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sample_submit.h"
#include "tests/scanner/engine_file_session.h"
#include "tests/support/sha256_hex.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Sha256Hex;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

// A client that keeps what it is sent and answers as a service holding the
// keys of `held` (with `held_status` as the third status value).
class ScriptedClient : public CRelayClient {
 public:
  // Owns copies of everything passed, because the test looks at it after SubmitSample has returned
  // and the caller's buffers may be gone.
  struct Submission {
    std::string text;
    std::vector<std::pair<std::uint32_t, std::string>> items;
    std::u16string path;
  };
  // Records the call before returning submit_result, so a submission that the script refuses still
  // counts in submissions. A null text or path is kept as an empty string.
  std::uint32_t SubmitObject(const char* text, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                             const SampleItem* items, std::uint32_t count, const char16_t* path, std::uint32_t* out1,
                             std::uint32_t*, std::uint32_t*, std::uint32_t) override {
    Submission s{text != nullptr ? text : "", {}, path != nullptr ? path : u""};
    for (std::uint32_t i = 0; i < count; ++i) {
      // An item's value is a guest address, so it must be translated before the host can read it.
      // A null translation is recorded as "?", which makes a bad item show up as a failed
      // comparison and not as a crash.
      const auto* value = static_cast<const char*>(GuestSpace::Instance().RawPointer(items[i].value, items[i].length));
      s.items.push_back({items[i].tag, value != nullptr ? std::string(value, items[i].length) : "?"});
    }
    submissions.push_back(s);
    if (out1 != nullptr) *out1 = 41;
    return submit_result;
  }
  // A held key gives handle 42 and result 1. An unknown key gives 0 and leaves the handle cell as
  // it was.
  std::uint32_t FindSampleByKey(const char* key, std::uint32_t, std::uint32_t* handle, std::uint32_t) override {
    ++finds;
    if (held.count(key) == 0) return 0;
    if (handle != nullptr) *handle = 42;
    return 1;
  }
  // Answers for handle 42 with the first key of held in sorted order, so the script fits tests
  // that hold a single key. Any other handle, or an empty set, gives an empty key.
  std::uint32_t GetSampleStatus(std::uint32_t handle, char* text, std::uint32_t* length,
                                std::uint32_t* const values[kRelayStatusValues], std::uint32_t) override {
    ++statuses;
    const std::string key = handle == 42 && !held.empty() ? *held.begin() : "";
    // The length cell comes in as the buffer's capacity and goes out as the key's size without its
    // terminator, so the copy must be made before the cell is overwritten.
    if (text != nullptr && length != nullptr) CopyAnsiString(text, key.c_str(), static_cast<int>(*length));
    if (length != nullptr) *length = static_cast<std::uint32_t>(key.size());
    if (values != nullptr && values[2] != nullptr) *values[2] = held_status;
    return 0;
  }

  std::vector<Submission> submissions;
  std::set<std::string> held;
  std::uint32_t held_status = 3;
  std::uint32_t submit_result = 0;
  int finds = 0;
  int statuses = 0;
};

// Global because RecordReport is a plain function that ignores its context pointer. SetUp empties
// it, and tests that loop over cases clear it again for each one.
std::vector<std::uint32_t> g_reports;

int RecordReport(void*, ObjectRecord* object) {
  g_reports.push_back(object->report_type);
  return 0;
}

class SubmitSampleTest : public testing::EngineFileSessionTest {
 protected:
  void SetUp() override {
    EngineFileSessionTest::SetUp();
    folder_ = Install();
    ASSERT_FALSE(folder_.empty());
    ASSERT_EQ(OpenEngineSession(session_.get(), folder_.c_str(), 0), 0);
    session_->report_callback = RecordReport;
    g_reports.clear();
    RelayHostInit(&client_);
  }
  // A non-null session_->relay doubles as the mark that relay_ is loaded, so a test that loaded
  // nothing, or has already unloaded, skips the unload. The module goes before the host side is
  // shut down and before the base class tears down the session.
  void TearDown() override {
    if (session_->relay != nullptr) UnloadRelayModule(&relay_);
    session_->relay = nullptr;
    RelayHostShutdown();
    EngineFileSessionTest::TearDown();
  }
  // The variant is copied over the fixed name orvex.006, which lets one test load several variants
  // in turn if it unloads the previous one first. The session gets the module only after a
  // successful load, so TearDown never unloads one that failed.
  void UseModule(const std::string& variant) {
    fs::copy_file(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + variant, Path("engine/orvex.006"),
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(LoadRelayModule(&relay_, folder_.c_str()), 0);
    session_->relay = &relay_;
  }
  // A scanned file object that holds the engine's sample data.
  ObjectRecord* Scanned(const std::string& name, const std::string& bytes) {
    ObjectRecord* object = FileObject(name, bytes);
    EngineScanObject(object, 0);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_NE(object->sample, 0u) << name;
    return object;
  }
  // Puts a zero byte after each character, which is right for ASCII only, and adds no terminator:
  // "ab" becomes the four bytes 61 00 62 00.
  static std::string Utf16(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
  }

  std::u16string folder_;
  RelayModule relay_{};
  ScriptedClient client_;
};

const std::string kEicar = ORVEX_SAMPLE_EICAR;

TEST_F(SubmitSampleTest, TheActionWordAndOptionsDecideWhetherTheSampleIsSent) {
  UseModule("orvex.006");
  struct Case {
    std::uint32_t actions;
    std::uint32_t options;
    bool sent;
    bool data_kept;
  };
  const Case cases[] = {
      {0x10, 0, false, false},     // delete only: freed, not sent
      {0, 0, true, false},         // nothing chosen: sent
      {0x400000, 0, true, false},  // submission asked: sent
      {0x400010, 0, true, false},
      {0, kObjectNoSample, false, true},  // no samples for this object: left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actions);
    client_.submissions.clear();
    g_reports.clear();
    // Both numbers go into the name because two cases share the action word 0; the options keep
    // their files apart.
    ObjectRecord* object = Scanned("eicar" + std::to_string(c.actions) + std::to_string(c.options) + ".com", kEicar);
    object->actions = c.actions;
    // Added to the options the scan left on the object, not put in their place.
    object->options |= c.options;
    SubmitSample(object, 0x1234);
    EXPECT_EQ(client_.submissions.size(), c.sent ? 1u : 0u);
    // Sent or not, the data is released, except where the object's options rule samples out.
    EXPECT_EQ(object->sample != 0, c.data_kept);
    if (!c.sent) {
      EXPECT_EQ(object->state & (kStateSampleSent | kStateNoMoreSubmission), 0u);
      EXPECT_TRUE(g_reports.empty());
      continue;
    }
    const ScriptedClient::Submission& s = client_.submissions[0];
    EXPECT_EQ(s.text, Sha256Hex(kEicar));
    EXPECT_EQ(s.path, GuestText(object->path));
    // Masking with both bits and comparing with one checks two things: the sending was noted, and
    // further offers stay open.
    EXPECT_EQ(object->state & (kStateSampleSent | kStateNoMoreSubmission), kStateSampleSent);
    EXPECT_EQ(g_reports, std::vector<std::uint32_t>{kReportSampleKey});
    ASSERT_NE(GuestAnsiText(object->sample_key), nullptr);
    EXPECT_EQ(std::string(GuestAnsiText(object->sample_key)), Sha256Hex(kEicar));
    // The engine's items, then the host's four.
    std::vector<std::uint32_t> tags;
    for (const auto& [tag, value] : s.items) tags.push_back(tag);
    const std::vector<std::uint32_t> expected = {0x08010, 0x04011, 0x04012, 0x42006, 0x84002, 0x89001, 0x49007};
    EXPECT_EQ(tags, expected);
    EXPECT_EQ(s.items[3].second, std::string(1, '\1'));
    // The second argument of SubmitSample, 0x1234, arrives as a four-byte little-endian value: 34
    // 12 00 00.
    EXPECT_EQ(s.items[4].second, std::string("\x34\x12\0\0", 4));
    EXPECT_EQ(s.items[5].second, s.items[6].second);  // the display name is the path here
  }
}

// The sample data of this marker already has an item tagged 0x42006, the tag the host would
// otherwise add itself. Exactly one may reach the client, and its value must be the engine's.
TEST_F(SubmitSampleTest, TheEnginesOwnSubmissionItemIsKeptAndTheNameIsTheDisplayName) {
  UseModule("orvex.006");
  const std::string dual = std::string("x ") + ORVEX_MARK_DUAL + " y";
  ObjectRecord* object = Scanned("dual.exe", dual);
  const std::u16string display = u"C:\\box.mbx%ATTACH=\"att.exe\"";
  // Allocated by the test and released by it at the end; SubmitSample only reads the name.
  object->display_name = NewGuestText(display.c_str());
  object->actions = 0x2000000 | kActionSubmit;
  // All bits are set so that the loss of kActionSubmit can be seen afterwards.
  object->allowed_actions = 0xFFFFFFFFu;
  SubmitSample(object, 0);
  ASSERT_EQ(client_.submissions.size(), 1u);
  int submit_items = 0;
  for (const auto& [tag, value] : client_.submissions[0].items) {
    if (tag == 0x42006) {
      ++submit_items;
      EXPECT_EQ(value, std::string(1, '\1'));  // the engine's value, not the host's 3
    }
    if (tag == 0x89001) EXPECT_EQ(value, Utf16("C:\\box.mbx%ATTACH=\"att.exe\""));
  }
  EXPECT_EQ(submit_items, 1);
  // Sent at the user's request: no more offers.
  EXPECT_EQ(object->state & kStateNoMoreSubmission, kStateNoMoreSubmission);
  EXPECT_EQ(object->actions & kActionSubmit, 0u);
  EXPECT_EQ(object->allowed_actions & kActionSubmit, 0u);
  FreeGuestBlock(object->display_name);
}

// The key is looked up before anything is sent, so a held sample is not submitted in any of the
// cases. The third status value then decides whether offers end: 3 and 7 end them, 2 leaves the
// state and both action words alone.
TEST_F(SubmitSampleTest, AKeyTheServiceHoldsEndsTheOffers) {
  UseModule("orvex.006");
  client_.held.insert(Sha256Hex(kEicar));
  struct Case {
    std::uint32_t third;
    bool done;
  };
  for (const Case& c : {Case{3, true}, Case{7, true}, Case{2, false}}) {
    client_.held_status = c.third;
    ObjectRecord* object = Scanned("held" + std::to_string(c.third) + ".com", kEicar);
    object->actions = kActionSubmit;
    object->allowed_actions = kActionSubmit | 0x10;
    SubmitSample(object, 0);
    EXPECT_TRUE(client_.submissions.empty());
    EXPECT_EQ((object->state & kStateNoMoreSubmission) != 0, c.done) << c.third;
    EXPECT_EQ(object->actions, c.done ? 0u : kActionSubmit);
    // Only the submit bit is taken away; the unrelated 0x10 has to survive.
    EXPECT_EQ(object->allowed_actions, c.done ? 0x10u : kActionSubmit | 0x10);
    EXPECT_EQ(object->sample, 0u);
  }
  // One status request for each of the three cases.
  EXPECT_EQ(client_.statuses, 3);
}

TEST_F(SubmitSampleTest, ARefusedSampleChangesNothingButIsFreed) {
  for (const char* variant : {"orvex-relay-refuses.006", "orvex-relay-unhandled.006", "orvex-relay-magic.006"}) {
    SCOPED_TRACE(variant);
    UseModule(variant);
    g_reports.clear();
    ObjectRecord* object = Scanned(std::string(variant) + ".com", kEicar);
    object->actions = kActionSubmit;
    // Taken after the scan, which may set state bits of its own, so the comparison covers
    // SubmitSample alone.
    const std::uint32_t state = object->state;
    SubmitSample(object, 0);
    EXPECT_EQ(object->state, state);
    EXPECT_EQ(object->actions, kActionSubmit);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(object->sample, 0u);
    EXPECT_EQ(object->sample_key, 0u);
    // The next round overwrites the module's file and loads into the same relay_, so this one has
    // to be unloaded first. Clearing the session's pointer keeps TearDown from unloading it twice.
    UnloadRelayModule(&relay_);
    session_->relay = nullptr;
  }
  EXPECT_TRUE(client_.submissions.empty());
  // These variants stop before the host's client is reached, so there is not even a key lookup.
  EXPECT_EQ(client_.finds, 0);
  // A service that refuses the submission: the same.
  UseModule("orvex.006");
  // Here the module does its part and the client is called once, but its non-zero result must
  // leave the object unmarked and unreported.
  client_.submit_result = 1;
  ObjectRecord* object = Scanned("refused.com", kEicar);
  SubmitSample(object, 0);
  EXPECT_EQ(client_.submissions.size(), 1u);
  EXPECT_EQ(object->state & kStateSampleSent, 0u);
  EXPECT_TRUE(g_reports.empty());
}

// No UseModule call, so the session has no relay. Unlike a refusal by a module, this leaves the
// sample data allocated.
TEST_F(SubmitSampleTest, WithoutAModuleTheDataStaysWithTheObject) {
  ObjectRecord* object = Scanned("eicar.com", kEicar);
  SubmitSample(object, 0);
  EXPECT_NE(object->sample, 0u);
  EXPECT_TRUE(client_.submissions.empty());
}

// The data is a run of tag, length and value, ended by a zero tag. In the first case 0x8010 has
// length 4 and one word of value, 0x4011 has length 0, and the final 0 stops the walk at two
// items. In the last case the second tag has no length after it, so only the first item counts.
TEST(SampleItemsTest, ItemsComeFromTheDataUpToTheZeroTagAndCutDataEndsThem) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t count;
  };
  const Case cases[] = {
      {{0x8010, 4, 0x41414141, 0x4011, 0, 0}, 2},
      {{0}, 0},
      {{0x8010, 100, 1}, 0},            // a length past the data's end
      {{0x8010, 4, 0x41414141, 0x4011}, 1},  // cut before the next length
  };
  for (const Case& c : cases) {
    const std::uint32_t size = static_cast<std::uint32_t>(c.words.size() * 4);
    const GuestAddress data = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
    std::memcpy(GuestSpace::Instance().HostPointer(data, size), c.words.data(), size);
    // A starting value no case expects, which proves that the count is written even when there are
    // no items.
    std::uint32_t count = 99;
    SampleItem* items = SampleItemsFromData(data, size, 4, &count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(items != nullptr, c.count != 0);
    if (items != nullptr) {
      // The value points into the guest data behind the tag and length words, eight bytes in; it
      // is not a copy. The data therefore has to outlive the items.
      EXPECT_EQ(items[0].value, data + 8);
      EXPECT_EQ(FindSampleItem(0x4011, items, count) != nullptr, c.count == 2);
      EXPECT_EQ(FindSampleItem(0x8010, items, count), &items[0]);
    }
    FreeSampleItems(items);
    GuestSpace::Instance().Release(data);
  }
}

// ---- RelayHostCallback ----

class RelayHostCallbackTest : public testing::RootedTest {
 protected:
  // The host side is shut down while the argument blocks still exist, and only then are they
  // released.
  void TearDown() override {
    RelayHostShutdown();
    for (GuestAddress a : blocks_) GuestSpace::Instance().Release(a);
    RootedTest::TearDown();
  }
  // Builds a request's argument block in guest memory, one 32-bit word after another from offset
  // 0. The blocks stay allocated until TearDown, so tests can read results from them after the
  // call.
  GuestAddress Block(std::initializer_list<std::uint32_t> words, std::uint32_t size = 64) {
    const GuestAddress a = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
    std::uint32_t i = 0;
    for (std::uint32_t w : words) std::memcpy(GuestSpace::Instance().HostPointer(a + 4 * i++, 4), &w, 4);
    blocks_.push_back(a);
    return a;
  }
  std::uint32_t At(GuestAddress a, std::uint32_t offset) {
    std::uint32_t v;
    std::memcpy(&v, GuestSpace::Instance().RawPointer(a + offset, 4), 4);
    return v;
  }
  std::vector<GuestAddress> blocks_;
  ScriptedClient client_;
};

TEST_F(RelayHostCallbackTest, RequestsOutsideTheTableOrTheGuestSpaceFail) {
  RelayHostInit(&client_);
  const GuestAddress outside = 0x100;  // below the guest space
  // Each number gets a valid block, so the failure can only come from the number.
  for (std::uint32_t request : {0u, 15u, 99u, 106u, 111u, 116u, 118u, 200u})
    EXPECT_EQ(RelayHostCallback(request, Block({})), -1) << request;
  for (std::uint32_t request : {1u, 4u, 5u, 7u, 101u, 103u, 117u})
    EXPECT_EQ(RelayHostCallback(request, outside), -1) << request;
  // A text or an out cell outside the space fails the request.
  EXPECT_EQ(RelayHostCallback(101, Block({0, 0, outside, 0, 0})), -1);
  // The fifth word is the cell for the found handle; it is rejected although the block itself is
  // valid.
  EXPECT_EQ(RelayHostCallback(103, Block({0, 0, 0, 0, outside, 0})), -1);
  // Requests 5 to 8 without a session.
  EXPECT_EQ(RelayHostCallback(5, Block({12345, 0, 0})), -1);
}

TEST_F(RelayHostCallbackTest, LibrariesAreNeverLoadedAndOwnClientsNeverCalled) {
  // The filler 0x77777777 shows that the result cell is really written: the request succeeds, yet
  // the module is given zero.
  const GuestAddress b11 = Block({1, 0x77777777});
  EXPECT_EQ(RelayHostCallback(11, b11), 1);
  EXPECT_EQ(At(b11, 4), 0u);
  const GuestAddress b13 = Block({1, 0x77777777});
  EXPECT_EQ(RelayHostCallback(13, b13), 1);
  EXPECT_EQ(At(b13, 4), 0u);
  EXPECT_EQ(RelayHostCallback(12, Block({1})), 1);
  const GuestAddress b14 = Block({1, 2, 0x77777777});
  EXPECT_EQ(RelayHostCallback(14, b14), 1);
  EXPECT_EQ(At(b14, 8), 0u);
  // Without a default client, and with a client field of the module's own.
  EXPECT_EQ(RelayHostCallback(102, Block({0, 0, 5, 9})), -1);
  RelayHostInit(&client_);
  // A non-zero first word names a client of the module's own, which is refused even though a
  // default client is now set.
  EXPECT_EQ(RelayHostCallback(102, Block({0x10000000u, 0, 5, 9})), -1);
  const GuestAddress key = Block({0x0079656B});  // "key"
  const GuestAddress out = Block({0});
  client_.held.insert("key");
  // Word 2 is the key, word 4 the handle cell and word 5 the result. The callback returns 1 for a
  // request it handled, while the client's own answer replaces the 7 at offset 20.
  const GuestAddress find = Block({0, 0, key, 0, out, 7});
  EXPECT_EQ(RelayHostCallback(103, find), 1);
  EXPECT_EQ(At(find, 20), 1u);
  EXPECT_EQ(At(out, 0), 42u);
}

TEST_F(RelayHostCallbackTest, MemoryTimeAndTheLock) {
  RelayHostInit(&client_);
  const GuestAddress alloc = Block({0, 100, 0});
  EXPECT_EQ(RelayHostCallback(1, alloc), 1);
  const GuestAddress block = At(alloc, 8);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(block), 100u);
  // The size comes second, the old block third and the new address last. The old address is not
  // used again, as growing may move the block.
  const GuestAddress grow = Block({0, 200, block, 0});
  EXPECT_EQ(RelayHostCallback(2, grow), 1);
  const GuestAddress grown = At(grow, 12);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(grown), 200u);
  EXPECT_EQ(RelayHostCallback(3, Block({0, grown})), 1);
  EXPECT_EQ(GuestSpace::Instance().BlockSize(grown), 0u);
  // A block the module was never given is not freed.
  const GuestAddress host_block = Block({});
  // The request still reports success, but the block must survive, because TearDown releases it as
  // one of the test's own.
  EXPECT_EQ(RelayHostCallback(3, Block({0, host_block})), 1);
  EXPECT_NE(GuestSpace::Instance().BlockSize(host_block), 0u);
  const GuestAddress now = Block({0});
  EXPECT_EQ(RelayHostCallback(4, now), 1);
  // Two seconds of slack for the clock moving on between the two readings.
  EXPECT_LE(std::abs(static_cast<long>(At(now, 0)) - static_cast<long>(std::time(nullptr))), 2);
  // Requests 9 and 10 succeed with a zero block address, so they need no arguments.
  EXPECT_EQ(RelayHostCallback(9, 0), 1);
  EXPECT_EQ(RelayHostCallback(10, 0), 1);
}

}  // namespace
}  // namespace orvex
