// Our engine modules as the build makes them: the module files read back
// with the system's readers, and orvex.000 run on the engine CPU over guest
// memory, relocated by hand, with host callbacks of this test that work on
// real files.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outside/engines/engine_abi.h"
#include "outside/engines/samples.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/module_loader.h"
#include "scanner/engine/module_format.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using enginecpu::CallStatus;
using enginecpu::EngineCpu;
using enginecpu::GuestAddress;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using Bytes = std::vector<std::uint8_t>;

// Reads the built engine modules and runs their code on the engine CPU. ReadParts turns a file
// into unpacked chunks; Engine relocates them, calls the entry to get the interface block, fills
// in the callbacks and initialises. Tests then set fields in that block, scan samples and read the
// outcome from the same block. The callbacks record into g_host, which the fixture points at its
// own HostState for the length of a test, so scans need the fixture in place. Guest addresses are
// 32-bit numbers that must be mapped before the host can follow them.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
// Written into the interface block and expected back as the first argument of the callbacks that
// record it, so a callback reached with misplaced arguments shows up.
constexpr std::uint32_t kSessionToken = 0x5E5510Du;

std::string EnginePath(const char* name) { return std::string(ORVEX_TEST_ENGINES_DIR) + "/" + name; }

// The layout the engine and the host share.
static_assert(offsetof(OrvexEngineInterface, path) == ORVEX_IF_PATH);
static_assert(offsetof(OrvexEngineInterface, extension) == ORVEX_IF_EXTENSION);
static_assert(offsetof(OrvexEngineInterface, sector_buffer) == ORVEX_IF_SECTOR_BUFFER);
static_assert(offsetof(OrvexEngineInterface, drive) == ORVEX_IF_DRIVE);
static_assert(offsetof(OrvexEngineInterface, sector) == ORVEX_IF_SECTOR);
static_assert(offsetof(OrvexEngineInterface, signatures_on) == ORVEX_IF_SIGNATURES_ON);
static_assert(offsetof(OrvexEngineInterface, option_bits) == ORVEX_IF_OPTION_BITS);
static_assert(offsetof(OrvexEngineInterface, call_mode) == ORVEX_IF_CALL_MODE);
static_assert(offsetof(OrvexEngineInterface, result_byte2) == ORVEX_IF_RESULT_BYTE2);
static_assert(offsetof(OrvexEngineInterface, result_flags) == ORVEX_IF_RESULT_FLAGS);
static_assert(offsetof(OrvexEngineInterface, name) == ORVEX_IF_NAME);
static_assert(offsetof(OrvexEngineInterface, second_name) == ORVEX_IF_SECOND_NAME);
static_assert(offsetof(OrvexEngineInterface, result_word) == ORVEX_IF_RESULT_WORD);
static_assert(offsetof(OrvexEngineInterface, verdict) == ORVEX_IF_VERDICT);
static_assert(offsetof(OrvexEngineInterface, container) == ORVEX_IF_CONTAINER);
static_assert(offsetof(OrvexEngineInterface, session_bound) == ORVEX_IF_SESSION_BOUND);
static_assert(offsetof(OrvexEngineInterface, session) == ORVEX_IF_SESSION);
static_assert(offsetof(OrvexEngineInterface, scan_entry) == ORVEX_IF_SCAN_ENTRY);
static_assert(offsetof(OrvexEngineInterface, recovery_entry) == ORVEX_IF_RECOVERY_ENTRY);
static_assert(offsetof(OrvexEngineInterface, command_entry) == ORVEX_IF_COMMAND_ENTRY);
static_assert(offsetof(OrvexEngineInterface, callbacks) == ORVEX_IF_CALLBACKS);
// Engine::block() maps exactly ORVEX_IF_SIZE bytes and treats them as this struct, so a larger
// struct would reach beyond the mapped range.
static_assert(sizeof(OrvexEngineInterface) == ORVEX_IF_SIZE);
static_assert(offsetof(OrvexKindChain, count) == 12 && offsetof(OrvexKindChain, last_one) == 32);
// sizeof counts the literal's closing zero, which is not part of the sample, hence the minus one.
static_assert(sizeof(ORVEX_SAMPLE_EICAR) - 1 == ORVEX_SAMPLE_EICAR_LENGTH);

// The gtest macros take their operands by reference. Passing a field through this by-value copy
// compares its value without binding a reference to its place in the block.
template <class T>
T Val(T value) {
  return value;
}

// Guest memory the test hands to the engine.
class GuestBlock {
 public:
  // Owns one read-write block of guest memory for its own lifetime. An address of 0 stands for a
  // failed allocation, and the destructor then has nothing to release.
  explicit GuestBlock(std::uint32_t size) : address_(GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite)) {}
  ~GuestBlock() {
    if (address_) GuestSpace::Instance().Release(address_);
  }
  // A copy would hold the same address and release the block a second time.
  GuestBlock(const GuestBlock&) = delete;
  GuestBlock& operator=(const GuestBlock&) = delete;
  GuestAddress address() const { return address_; }
  std::uint8_t* bytes() const {
    // Asks for the block's full size, so the pointer covers the whole allocation. It lasts as long
    // as this object does.
    return static_cast<std::uint8_t*>(GuestSpace::Instance().HostPointer(address_, GuestSpace::Instance().BlockSize(address_)));
  }

 private:
  GuestAddress address_;
};

class GuestChunkMemory : public ChunkMemory {
 public:
  // Gives ReadChunk its destination inside guest memory, so an unpacked chunk can be executed or
  // read by the engine without another copy. The caller sees a host pointer; GuestAddressOf leads
  // back to the guest address.
  std::uint8_t* Allocate(std::uint32_t size, bool executable) override {
    if (size == 0) return nullptr;
    GuestAddress a = GuestSpace::Instance().Allocate(
        size, executable ? GuestProtection::kExecuteReadWrite : GuestProtection::kReadWrite);
    return a ? static_cast<std::uint8_t*>(GuestSpace::Instance().HostPointer(a, size)) : nullptr;
  }
  void Release(std::uint8_t* block) override {
    // Blocks are handed around as host pointers but guest space releases by guest address, so the
    // pointer is translated back first.
    if (block) GuestSpace::Instance().Release(GuestSpace::Instance().GuestAddressOf(block));
  }
};

// What the host callbacks of this test saw and keep.
struct HostState {
  std::vector<std::uint32_t> sessions;  // the first argument of every callback
  std::map<std::uint32_t, std::string> opened;
  // Raised by a successful open and lowered by a successful close. A value of 0 after a scan shows
  // that the engine closed what it opened.
  int open_handles = 0;
  // The argument is stored as the raw guest address, so it can be read as text only while the
  // memory it points to is still allocated.
  std::vector<std::uint32_t> repair;    // code, argument
  // When false, the repair callback still accepts the request but reports that the file was not
  // removed.
  bool repair_deletes = true;
  std::vector<std::uint32_t> sector_write;  // drive, head, cylinder, sector, count
  Bytes written_sector;
};
// The callbacks are registered once per process while each test has its own state, so they reach
// the current one through this pointer. It is null between tests.
HostState* g_host = nullptr;

// Maps one character at a time, so a text without a terminator ends where the mapped memory ends,
// and an address that maps to nothing gives an empty string.
std::u16string GuestText16(GuestAddress address) {
  std::u16string text;
  GuestSpace& space = GuestSpace::Instance();
  for (GuestAddress a = address;; a += 2) {
    auto* c = static_cast<const char16_t*>(space.RawPointer(a, 2));
    if (!c || *c == 0) break;
    text.push_back(*c);
  }
  return text;
}

// The byte-wide counterpart of GuestText16, with the same two ways to stop; it serves the names
// and extensions the engine hands out.
std::string GuestText8(GuestAddress address) {
  std::string text;
  GuestSpace& space = GuestSpace::Instance();
  for (GuestAddress a = address;; ++a) {
    auto* c = static_cast<const char*>(space.RawPointer(a, 1));
    if (!c || *c == 0) break;
    text.push_back(*c);
  }
  return text;
}

void* GuestBytes(GuestAddress address, std::uint32_t count) {
  // A count of 0 is looked up as one byte, so an empty transfer still gets a pointer when its
  // address is mapped and null when it is not.
  return GuestSpace::Instance().RawPointer(address, count ? count : 1);
}

// Argument 0 is the session and argument 1 the guest address of the path. The handle value itself
// is returned, and the engine passes it back as argument 1 of the other file callbacks. A failed
// open returns kFailed and leaves the count of open handles alone.
std::uint32_t OpenCallback(EngineCpu& cpu, win::DWORD access, win::DWORD share) {
  g_host->sessions.push_back(cpu.Arg(0));
  const std::u16string path = GuestText16(cpu.Arg(1));
  const win::HANDLE h = win::CreateFileW(path.c_str(), access, share, nullptr, win::OPEN_EXISTING, 0, 0);
  if (h == win::INVALID_HANDLE_VALUE) return kFailed;
  ++g_host->open_handles;
  return h;
}

// Returns the handle it was given, so that the call can stand as the first argument of ReadFile;
// arguments are evaluated before the call, hence the position is set before the read begins.
win::HANDLE Seek(std::uint32_t handle, std::uint32_t offset) {
  win::SetFilePointer(handle, static_cast<win::LONG>(offset), nullptr, win::FILE_BEGIN);
  return handle;
}

// The callback table, registered once for the process.
const std::vector<GuestAddress>& Callbacks() {
  // Built on first use and then shared by every Engine. The lambdas capture nothing, which lets
  // them outlive the test that first caused them to be registered.
  static const std::vector<GuestAddress> table = [] {
    using enginecpu::RegisterHostCallback;
    // Slots start at 0, and the check after the last registration reports a slot that was left out
    // or could not be registered.
    std::vector<GuestAddress> t(ORVEX_CB_COUNT, 0);
    t[ORVEX_CB_OPEN_READ_ONLY] = RegisterHostCallback([](EngineCpu& cpu) {
      return OpenCallback(cpu, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE);
    });
    // Opening for writing uses share mode 0, so it cannot stand beside another open of the same
    // file; an engine must close its reading handle before it opens the file to clean it.
    t[ORVEX_CB_OPEN_FILE] = RegisterHostCallback(
        [](EngineCpu& cpu) { return OpenCallback(cpu, win::GENERIC_READ | win::GENERIC_WRITE, 0); });
    t[ORVEX_CB_CLOSE_FILE] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      // A close that fails leaves the count as it was, so closing a wrong handle cannot hide one
      // that is still open.
      if (win::CloseHandle(cpu.Arg(1))) --g_host->open_handles;
      return 0;
    });
    t[ORVEX_CB_FILE_SIZE] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      return win::GetFileSize(cpu.Arg(1), nullptr);
    });
    t[ORVEX_CB_READ_AT] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      // The arguments after the handle are buffer, count and file offset. A buffer range that does
      // not map fails the call before the file is touched.
      void* buffer = GuestBytes(cpu.Arg(2), cpu.Arg(3));
      win::DWORD done = 0;
      if (!buffer || !win::ReadFile(Seek(cpu.Arg(1), cpu.Arg(4)), buffer, cpu.Arg(3), &done, nullptr)) return kFailed;
      // A read at the end of the file returns fewer bytes than asked, down to 0, which the engine
      // can tell from the failure value 0xFFFFFFFF.
      return done;
    });
    t[ORVEX_CB_WRITE_AT] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      const win::HANDLE h = Seek(cpu.Arg(1), cpu.Arg(4));
      // A count of 0 makes the file end at the given offset instead of writing. No other callback
      // here can shorten a file, so cutting off an appended body has to come through this one.
      if (cpu.Arg(3) == 0) return win::SetEndOfFile(h) ? 0 : kFailed;
      void* buffer = GuestBytes(cpu.Arg(2), cpu.Arg(3));
      win::DWORD done = 0;
      if (!buffer || !win::WriteFile(h, buffer, cpu.Arg(3), &done, nullptr)) return kFailed;
      return done;
    });
    // Reading sectors is refused: the sector test places the 512 bytes in the engine's own sector
    // buffer before the call.
    t[ORVEX_CB_READ_SECTORS] = RegisterHostCallback([](EngineCpu&) { return kFailed; });
    t[ORVEX_CB_WRITE_SECTORS] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      g_host->sector_write = {cpu.Arg(1), cpu.Arg(2), cpu.Arg(3), cpu.Arg(4), cpu.Arg(5)};
      auto* sector = static_cast<const std::uint8_t*>(GuestBytes(cpu.Arg(6), 512));
      // One sector of 512 bytes is copied whatever the count argument says; the test checks
      // separately that this count is 1.
      g_host->written_sector.assign(sector, sector + 512);
      return 0;
    });
    // These slots have to hold a callable address like the others, but the tests need no service
    // from them, so a call just fails.
    for (int i : {ORVEX_CB_CLEAR_ATTRIBUTES, ORVEX_CB_SET_ATTRIBUTES, ORVEX_CB_ALLOC, ORVEX_CB_FREE})
      t[i] = RegisterHostCallback([](EngineCpu&) { return kFailed; });
    t[ORVEX_CB_REPAIR] = RegisterHostCallback([](EngineCpu& cpu) -> std::uint32_t {
      g_host->sessions.push_back(cpu.Arg(0));
      const std::uint32_t code = cpu.Arg(1), argument = cpu.Arg(2), out = cpu.Arg(3);
      g_host->repair = {code, argument};
      // Two answers go back. The return value says whether the code is known, and the word at out
      // says whether the file was removed. With repair_deletes false, code 1016 returns 0 and
      // writes 0, while code 4242 returns kFailed and leaves the word unwritten.
      if (code != 1016) return kFailed;
      const bool deleted = g_host->repair_deletes && win::DeleteFileW(GuestText16(argument).c_str());
      std::uint32_t value = deleted ? 1 : 0;
      std::memcpy(GuestBytes(out, 4), &value, 4);
      return 0;
    });
    for (GuestAddress a : t) EXPECT_NE(a, 0u);
    return t;
  }();
  return table;
}

// The module file read with the system's readers; chunks in guest memory.
struct ModuleParts {
  // Holds -1 until a reader has run; afterwards 0 means success and other values are the readers'
  // module codes.
  int result = -1;
  ModuleHeader header{};
  // The blocks belong to whoever called ReadParts and must be released through the same
  // ChunkMemory that was passed in. The map does not free them.
  std::map<std::uint32_t, std::uint8_t*> chunks;
  std::map<std::uint32_t, std::uint32_t> sizes;
};

// Each reader advances position past what it consumed, so file header, module header and chunks
// must be read in this order. The first non-zero result ends the reading and is kept; chunks read
// before it stay in the returned maps.
ModuleParts ReadParts(const std::string& linux_path, ChunkMemory& memory) {
  ModuleParts parts;
  const win::HANDLE file = OpenFileRetrying(win::LinuxToWindowsPath(linux_path).c_str());
  if (file == win::INVALID_HANDLE_VALUE) {
    parts.result = kModuleNotOpened;
    return parts;
  }
  ModuleFileHeader file_header{};
  std::uint32_t position = 0;
  parts.result = ReadModuleFileHeader(file, &position, &file_header);
  if (parts.result == 0) parts.result = ReadModuleHeader(file, &position, file_header, &parts.header);
  while (parts.result == 0) {
    ModuleChunkHeader ch{};
    parts.result = ReadChunkHeader(file, &position, &ch, file_header);
    // The NULL tag marks the end of the chunk list, and leaving here keeps the result at 0.
    if (parts.result != 0 || ch.tag == kChunkTagNULL) break;
    std::uint8_t* block = nullptr;
    parts.result = ReadChunk(file, file_header, ch, memory, &block);
    if (parts.result == 0) {
      parts.chunks[ch.tag] = block;
      // The block holds the unpacked data, so the unpacked size is the one later bounds checks
      // need, not the size in the file.
      parts.sizes[ch.tag] = ch.unpacked_size;
    }
  }
  win::CloseHandle(file);
  return parts;
}

// orvex.000 loaded into guest memory, relocated, its entry called and the
// host callbacks written, as the binding does.
class Engine {
 public:
  // Every step that fails returns early and leaves initialised_ false, so a test must look at
  // ready() before it uses the block or the CPU.
  explicit Engine(const char* name) {
    parts_ = ReadParts(EnginePath(name), memory_);
    if (parts_.result != 0 || !parts_.chunks.count(kChunkTagSCNS)) return;
    GuestSpace& space = GuestSpace::Instance();
    std::uint8_t* scns = parts_.chunks[kChunkTagSCNS];
    scns_ = space.GuestAddressOf(scns);
    scns_size_ = parts_.sizes[kChunkTagSCNS];
    if (parts_.chunks.count(kChunkTagRELO)) {
      const std::uint8_t* relo = parts_.chunks[kChunkTagRELO];
      // The chunk is a list of 32-bit offsets into the image. The word at each offset is relative
      // to the image start and gets the load address added: with the image at 0x10000000, a stored
      // 0x1234 becomes 0x10001234. This has to be done before the entry is called, and once only.
      for (std::uint32_t i = 0; i + 4 <= parts_.sizes[kChunkTagRELO]; i += 4) {
        std::uint32_t offset, value;
        std::memcpy(&offset, relo + i, 4);
        // The patched word is four bytes wide, so size - 4 is the last offset that stays inside
        // the image; a larger one abandons the load.
        if (offset > scns_size_ - 4) return;
        std::memcpy(&value, scns + offset, 4);
        value += scns_;
        std::memcpy(scns + offset, &value, 4);
      }
    }
    // A module without a strings chunk is still run, with 0 as its strings address; the validation
    // test counts on such a variant starting up.
    strings_ = parts_.chunks.count(kChunkTagSTRS) ? space.GuestAddressOf(parts_.chunks[kChunkTagSTRS]) : 0;
    cpu_ = EngineCpu::Create();
    if (!cpu_) return;
    // The entry expects the address of a word that holds the strings address, not that address
    // itself. The word lives until the constructor returns.
    GuestBlock base(4);
    std::memcpy(base.bytes(), &strings_, 4);
    // The entry's return value is the guest address of the interface block. It is reset to 0 when
    // the call fails, so that block() gives null.
    if (cpu_->Call(scns_, {base.address()}, &interface_) != CallStatus::kOk) interface_ = 0;
    if (!block()) return;
    const auto& callbacks = Callbacks();
    // Callbacks and session go in before the initialise command, so whatever that command does
    // already finds them in the block.
    for (int i = 0; i < ORVEX_CB_COUNT; ++i) block()->callbacks[i] = callbacks[i];
    block()->session_bound = 1;
    block()->session = kSessionToken;
    initialised_ = Command(ORVEX_CMD_INITIALISE, 0, 0) == 0;
  }
  ~Engine() {
    // The chunks are held as plain pointers, so they are given back here, while memory_ and the
    // map are still alive.
    for (auto& [tag, chunk] : parts_.chunks) memory_.Release(chunk);
  }

  bool ready() const { return initialised_; }
  int load_result() const { return parts_.result; }
  const ModuleParts& parts() const { return parts_; }
  GuestAddress scns() const { return scns_; }
  std::uint32_t scns_size() const { return scns_size_; }
  GuestAddress interface_address() const { return interface_; }
  EngineCpu& cpu() { return *cpu_; }

  // Maps the block anew on each call and gives null until the entry has succeeded. The pointer
  // leads straight into guest memory: a field set through it is what the engine reads next, and
  // what the engine writes shows up in it.
  OrvexEngineInterface* block() const {
    return interface_ ? static_cast<OrvexEngineInterface*>(GuestSpace::Instance().RawPointer(interface_, ORVEX_IF_SIZE))
                      : nullptr;
  }
  // The first comparison keeps the unsigned subtraction from wrapping. For an image at 0x1000 of
  // 0x200 bytes, address 0x11FF passes with size 1 (0x1FF + 1 = 0x200) and fails with size 2.
  bool InImage(GuestAddress a, std::uint32_t size = 1) const { return a >= scns_ && a - scns_ + size <= scns_size_; }

  std::uint32_t Command(std::uint32_t number, GuestAddress in, GuestAddress out) {
    // Preset to a value that is neither 0 nor kFailed, so a call that ends without a result does
    // not look like either answer.
    std::uint32_t result = 0xDEADBEEF;
    const CallStatus status = cpu_->Call(block()->command_entry, {number, in, out}, &result);
    EXPECT_EQ(status, CallStatus::kOk) << cpu_->fault_text();
    return result;
  }
  // A command whose output is one u32.
  std::uint32_t CommandWord(std::uint32_t number, std::uint32_t* word, std::uint32_t in_word = 0) {
    // Both words live in guest memory because commands take addresses. The output word is copied
    // even when the command fails, so callers look at the returned result first.
    GuestBlock in(4), out(4);
    std::memcpy(in.bytes(), &in_word, 4);
    const std::uint32_t result = Command(number, in.address(), out.address());
    std::memcpy(word, out.bytes(), 4);
    return result;
  }

  // Scans the object at a Linux path in the given call mode.
  CallStatus ScanFile(const std::string& linux_path, std::uint8_t mode, std::uint32_t* result) {
    const std::u16string path = win::LinuxToWindowsPath(linux_path);
    // Two bytes per UTF-16 unit plus two for the terminator. The block is a member so that it
    // survives the call: the repair test follows a guest address to the path after the scan has
    // returned. The next scan replaces it.
    path_ = std::make_unique<GuestBlock>(static_cast<std::uint32_t>(path.size() * 2 + 2));
    std::memcpy(path_->bytes(), path.c_str(), path.size() * 2 + 2);
    // Form 0 tells the engine to scan the file named by path, form 1 to scan the contents of the
    // sector buffer. In both, mode 1 just scans and mode 2 also cleans.
    block()->form = 0;
    block()->path = path_->address();
    block()->call_mode = mode;
    return cpu_->Call(block()->scan_entry, {0}, result);
  }
  CallStatus ScanSector(const Bytes& sector, std::uint8_t mode, std::uint32_t* result) {
    // Copies a full 512 bytes, so the vector passed in must hold at least that many. The buffer
    // belongs to the engine's image and is filled again for each call.
    std::memcpy(GuestBytes(block()->sector_buffer, 512), sector.data(), 512);
    block()->form = 1;
    block()->call_mode = mode;
    return cpu_->Call(block()->scan_entry, {0}, result);
  }
  std::string Name() const { return GuestText8(block()->name); }
  std::string SecondName() const { return GuestText8(block()->second_name); }

  OrvexEngineProbe Probe() {
    GuestBlock out(sizeof(OrvexEngineProbe));
    EXPECT_EQ(Command(ORVEX_CMD_PROBE, 0, out.address()), 0u);
    OrvexEngineProbe probe;
    // Copied into a host struct because the guest block is released when this returns.
    std::memcpy(&probe, out.bytes(), sizeof probe);
    return probe;
  }

 private:
  GuestChunkMemory memory_;
  ModuleParts parts_;
  GuestAddress scns_ = 0;
  std::uint32_t scns_size_ = 0;
  GuestAddress strings_ = 0;
  GuestAddress interface_ = 0;
  std::unique_ptr<EngineCpu> cpu_;
  std::unique_ptr<GuestBlock> path_;
  bool initialised_ = false;
};

class EnginesTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Set once the base fixture has its root ready. Engines are locals of the test bodies and are
    // gone before TearDown clears the pointer.
    g_host = &host_;
  }
  void TearDown() override {
    g_host = nullptr;
    RootedTest::TearDown();
  }
  std::string Sample(const std::string& name, const std::string& bytes) {
    const std::string path = Path(name);
    EXPECT_TRUE(testing::WriteFileBytes(path, bytes));
    return path;
  }
  HostState host_;
};

std::string Padding(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST_F(EnginesTest, ModuleFilesReadBackWithTheSystemReaders) {
  // These modules are read but not run, so ordinary host memory will do for the chunks.
  HostChunkMemory memory;
  for (const char* name : {"orvex.000", "orvex-stored.000", "orvex-refuses.000"}) {
    SCOPED_TRACE(name);
    const ModuleParts parts = ReadParts(EnginePath(name), memory);
    ASSERT_EQ(parts.result, 0);
    EXPECT_STREQ(parts.header.version_text, ORVEX_ENGINE_VERSION_TEXT);
    EXPECT_EQ(Val(parts.header.build), static_cast<std::uint32_t>(ORVEX_ENGINE_BUILD));
    EXPECT_EQ(parts.header.flags & kModuleFlagEntryBlock, 0);
    ASSERT_EQ(parts.chunks.size(), 3u);
    const std::uint32_t scns_size = parts.sizes.at(kChunkTagSCNS);
    // Every fix-up leaves four bytes inside the image.
    const std::uint8_t* relo = parts.chunks.at(kChunkTagRELO);
    ASSERT_GT(parts.sizes.at(kChunkTagRELO), 0u);
    for (std::uint32_t i = 0; i < parts.sizes.at(kChunkTagRELO); i += 4) {
      std::uint32_t offset;
      std::memcpy(&offset, relo + i, 4);
      EXPECT_LE(offset, scns_size - 4);
    }
    OrvexSignatureTable table;
    std::memcpy(&table, parts.chunks.at(kChunkTagSTRS), sizeof table);
    EXPECT_EQ(table.magic, ORVEX_SIGNATURE_MAGIC);
    EXPECT_EQ(table.version, ORVEX_SIGNATURE_VERSION);
    // Offsets in the table count from the start of the strings chunk, so the end of the last
    // record must not pass the chunk's size.
    EXPECT_LE(table.records + table.count * sizeof(OrvexSignature), parts.sizes.at(kChunkTagSTRS));
    // The table holds the markers and names of samples.h.
    const std::uint8_t* strs = parts.chunks.at(kChunkTagSTRS);
    std::map<std::string, std::string> names;  // marker -> name
    for (std::uint32_t i = 0; i < table.count; ++i) {
      OrvexSignature sig;
      std::memcpy(&sig, strs + table.records + i * sizeof sig, sizeof sig);
      // The marker is taken by its stored length and the name up to its closing zero.
      names[std::string(reinterpret_cast<const char*>(strs + sig.marker), sig.marker_length)] =
          reinterpret_cast<const char*>(strs + sig.name);
    }
    // Looking up a missing marker yields an empty name, so an absent record shows as a mismatch.
    EXPECT_EQ(names[ORVEX_SAMPLE_EICAR], ORVEX_NAME_EICAR);
    EXPECT_EQ(names[ORVEX_MARK_CLEANABLE], ORVEX_NAME_CLEANABLE);
    EXPECT_EQ(names[ORVEX_MAGIC_ARCHIVE], ORVEX_NAME_ARCHIVE_TYPE);
    for (auto& [tag, chunk] : parts.chunks) memory.Release(chunk);
  }
  // The installation folder's engine is the same module.
  const ModuleParts installed = ReadParts(ORVEX_INSTALLED_ENGINE, memory);
  EXPECT_EQ(installed.result, 0);
  const ModuleParts tested = ReadParts(EnginePath("orvex.000"), memory);
  // Compares the set of tags and the unpacked size of each chunk, not the bytes.
  EXPECT_EQ(installed.sizes, tested.sizes);
  for (const ModuleParts* parts : {&installed, &tested})
    for (auto& [tag, chunk] : parts->chunks) memory.Release(chunk);
}

TEST_F(EnginesTest, DamagedCopiesAreRefusedByTheReaders) {
  HostChunkMemory memory;
  const struct Case {
    const char* name;
    int expected;
  } cases[] = {{"orvex-damaged.000", kModuleDamaged}, {"orvex-v3.000", kModuleBadVersion}};
  for (const Case& c : cases) {
    const ModuleParts parts = ReadParts(EnginePath(c.name), memory);
    EXPECT_EQ(parts.result, c.expected) << c.name;
    // A refused file may already have yielded chunks before the failure, and those are still ours
    // to release.
    for (auto& [tag, chunk] : parts.chunks) memory.Release(chunk);
  }
}

// The system's own loader and binding take our files as they are.
TEST_F(EnginesTest, SystemLoaderLoadsAndBindsTheEngine) {
  const struct Case {
    const char* name;
    int expected;
  } cases[] = {{"orvex.000", kModuleLoaded},
               {"orvex-stored.000", kModuleLoaded},
               {"orvex-damaged.000", kModuleDamaged},
               {"orvex-v3.000", kModuleBadVersion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineModule record{};
    ASSERT_EQ(LoadModule(win::LinuxToWindowsPath(EnginePath(c.name)).c_str(), nullptr, &record), c.expected);
    // A refused module leaves nothing to call or unload, so the expected code is the whole check.
    if (c.expected != kModuleLoaded) continue;
    ASSERT_NE(record.interface_ptr, 0u);
    ASSERT_NE(record.cpu, nullptr);
    EXPECT_EQ(Val(record.header.build), static_cast<std::uint32_t>(ORVEX_ENGINE_BUILD));
    const auto* b = static_cast<const OrvexEngineInterface*>(
        GuestSpace::Instance().RawPointer(record.interface_ptr, ORVEX_IF_SIZE));
    for (int i = 0; i < ORVEX_CB_COUNT; ++i) EXPECT_NE(Val(b->callbacks[i]), 0u) << i;
    GuestBlock out(sizeof(OrvexEngineProbe));
    std::uint32_t result = kFailed;
    // Goes through the CPU that the loader put in the record; the Engine helper with its own
    // relocation is not involved here.
    ASSERT_EQ(record.cpu->Call(b->command_entry, {ORVEX_CMD_PROBE, 0, out.address()}, &result), CallStatus::kOk);
    EXPECT_EQ(result, 0u);
    OrvexEngineProbe probe;
    std::memcpy(&probe, out.bytes(), sizeof probe);
    EXPECT_EQ(probe.initialised, 1u);  // command 11 from the binding
    // Comes last because b points into the loaded module and must not be used once it is unloaded.
    UnloadModule(&record);
  }
}

TEST_F(EnginesTest, EntryGivesTheInterfaceBlockInItsImage) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready()) << engine.load_result();
  const OrvexEngineInterface* b = engine.block();
  // The pointers in the block are absolute guest addresses, so finding them inside the image also
  // shows that relocation reached them. The sector buffer is checked for the 512 bytes that
  // ScanSector copies in.
  EXPECT_TRUE(engine.InImage(engine.interface_address(), ORVEX_IF_SIZE));
  EXPECT_TRUE(engine.InImage(Val(b->sector_buffer), 512));
  EXPECT_TRUE(engine.InImage(Val(b->scan_entry)));
  EXPECT_TRUE(engine.InImage(Val(b->recovery_entry)));
  EXPECT_TRUE(engine.InImage(Val(b->command_entry)));
  const OrvexEngineProbe probe = engine.Probe();
  EXPECT_EQ(probe.magic, ORVEX_PROBE_MAGIC);
  EXPECT_EQ(probe.initialised, 1u);
  EXPECT_EQ(engine.Command(ORVEX_CMD_SHUT_DOWN, 0, 0), 0u);
  // The probe command must still answer after the shut-down command, as that is how the shut-down
  // is observed.
  EXPECT_EQ(engine.Probe().shut_down, 1u);
}

TEST_F(EnginesTest, ValidationAndCapabilityOfEachVariant) {
  const struct Case {
    const char* name;
    // Whether the command works and what it decides are separate: the refusing module returns 0
    // with verdict 0, while the one without validation fails the command itself, and its output
    // word is then not compared.
    std::uint32_t validate_result;
    std::uint32_t verdict;  // when the command succeeds
    std::uint32_t capability;
  } cases[] = {
      {"orvex.000", 0, 1, 100},          {"orvex-refuses.000", 0, 0, 100}, {"orvex-noval.000", kFailed, 0, 100},
      {"orvex-lowcap.000", 0, 1, 99},    {"orvex-nostrs.000", 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine(c.name);
    // Variants that refuse validation or lack strings must still load and initialise; the refusal
    // shows only when asked for.
    ASSERT_TRUE(engine.ready()) << engine.load_result();
    std::uint32_t verdict = 0xAA;
    EXPECT_EQ(engine.CommandWord(ORVEX_CMD_VALIDATE, &verdict), c.validate_result);
    if (c.validate_result == 0) {
      EXPECT_EQ(verdict, c.verdict);
    }
    std::uint32_t level = 0;
    EXPECT_EQ(engine.CommandWord(ORVEX_CMD_CAPABILITY, &level), 0u);
    EXPECT_EQ(level, c.capability);
  }
}

TEST_F(EnginesTest, DefaultExtensionsAndUnknownCommands) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  std::uint32_t table = 0;
  ASSERT_EQ(engine.CommandWord(ORVEX_CMD_DEFAULT_EXTENSIONS, &table), 0u);
  std::map<std::string, std::uint32_t> groups;
  // Entries are 8 bytes, a name address followed by group bits, and an entry with a zero name ends
  // the table.
  for (GuestAddress a = table;; a += 8) {
    OrvexDefaultExtension e;
    std::memcpy(&e, GuestBytes(a, 8), 8);
    if (!e.name) break;
    groups[GuestText8(e.name)] = e.groups;
  }
  // The groups are bits, so one extension can be in several: DOC has 9, which is 1 and 8 together.
  const std::map<std::string, std::uint32_t> some = {{"COM", 1}, {"EXE", 1}, {"DLL", 1}, {"SYS", 1}, {"DOC", 9},
                                                     {"ZIP", 2}, {"RAR", 2}, {"ARJ", 2}, {"CAB", 2}, {"MBX", 4},
                                                     {"DBX", 4}};
  for (const auto& [name, bits] : some) EXPECT_EQ(groups[name], bits) << name;
  for (std::uint32_t unknown : {0u, 2u, 3u, 8u, 13u, 19u, 99u, 101u}) {
    // Valid blocks are passed for input and output, so a refusal is due to the command number and
    // not to a bad address.
    GuestBlock in(64), out(64);
    EXPECT_EQ(engine.Command(unknown, in.address(), out.address()), kFailed) << unknown;
  }
}

struct ScanCase {
  const char* what;
  std::string content;
  std::uint32_t result;
  std::uint8_t flags;
  std::uint8_t verdict;
  const char* name;
  // Bit 0 tells an object that could not be read from a clean one, since both give result 0.
  std::uint8_t byte2;
  std::uint8_t container;
};

TEST_F(EnginesTest, ScanReportsEachSampleThroughTheCallbacks) {
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  // The sizes sit on the limits. The EICAR sample is 68 bytes, so 60 blanks make 128 and are still
  // detected, while 61 make 129 and are not. A marker placed after 4090 bytes crosses offset 4096,
  // and another ends exactly at 2 * 65536 with no byte after it.
  const ScanCase cases[] = {
      {"eicar", eicar, 1, ORVEX_FLAGS_EICAR, ORVEX_VERDICT_EICAR, ORVEX_NAME_EICAR, 0, 0},
      {"eicar and CR LF", eicar + "\r\n", 1, ORVEX_FLAGS_EICAR, ORVEX_VERDICT_EICAR, ORVEX_NAME_EICAR, 0, 0},
      {"eicar in 128 bytes", eicar + Padding(60, ' '), 1, ORVEX_FLAGS_EICAR, 0, ORVEX_NAME_EICAR, 0, 0},
      {"eicar in 129 bytes", eicar + Padding(61, ' '), 0, 0, 0, "", 0, 0},
      {"eicar not at 0", " " + eicar, 0, 0, 0, "", 0, 0},
      {"eicar and text", eicar + "x", 0, 0, 0, "", 0, 0},
      {"clean", "just some text", 0, 0, 0, "", 0, 0},
      {"empty", "", 0, 0, 0, "", 0, 0},
      {"cleanable across a block edge", Padding(4090) + ORVEX_MARK_CLEANABLE + Padding(5000), 1,
       ORVEX_FLAGS_CLEANABLE, ORVEX_VERDICT_CLEANABLE, ORVEX_NAME_CLEANABLE, 0, 0},
      {"cleanable 2 MiB in", Padding(2u << 20) + ORVEX_MARK_CLEANABLE, 1, ORVEX_FLAGS_CLEANABLE,
       ORVEX_VERDICT_CLEANABLE, ORVEX_NAME_CLEANABLE, 0, 0},
      {"cleanable ending a file of whole blocks",
       Padding(2 * 65536 - std::strlen(ORVEX_MARK_CLEANABLE)) + ORVEX_MARK_CLEANABLE, 1, ORVEX_FLAGS_CLEANABLE,
       ORVEX_VERDICT_CLEANABLE, ORVEX_NAME_CLEANABLE, 0, 0},
      {"first marker wins", Padding(10) + ORVEX_MARK_CLEAN_FAILS + ORVEX_MARK_CLEANABLE, 1,
       ORVEX_FLAGS_CLEAN_FAILS, ORVEX_VERDICT_CLEAN_FAILS, ORVEX_NAME_CLEAN_FAILS, 0, 0},
      {"heuristic with heuristics off", ORVEX_MARK_HEURISTIC, 0, 0, 0, "", 0, 0},
      {"repair", std::string("abc") + ORVEX_MARK_REPAIR_DELETE, 1, ORVEX_FLAGS_REPAIR, ORVEX_VERDICT_REPAIR,
       ORVEX_NAME_REPAIR, 0, 0},
      {"unreadable", ORVEX_MARK_UNREADABLE, 0, 0, 0, "", 1, 0},
      {"archive", std::string(ORVEX_MAGIC_ARCHIVE) + eicar, 0, 0, 0, "", 0, 1},
      {"archive magic not at 0", "." + std::string(ORVEX_MAGIC_ARCHIVE), 0, 0, 0, "", 0, 0},
      {"packed", ORVEX_MAGIC_PACKED, 0, 0, 0, "", 0, 1},
      {"self-extractor", ORVEX_MAGIC_SFX, 0, 0, 0, "", 0, 1},
      {"boot marker in a file", ORVEX_MARK_BOOT, 0, 0, 0, "", 0, 0},
  };
  // One engine serves all the cases, so a name or flag left over from a detection would fail the
  // clean case that follows it.
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  int n = 0;
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Sample("sample" + std::to_string(n++) + ".com", c.content);
    std::uint32_t result = 0xDEAD;
    ASSERT_EQ(engine.ScanFile(path, 1, &result), CallStatus::kOk) << engine.cpu().fault_text();
    EXPECT_EQ(result, c.result);
    const OrvexEngineInterface* b = engine.block();
    EXPECT_EQ(b->result_flags, c.flags);
    EXPECT_EQ(b->verdict, c.verdict);
    EXPECT_EQ(engine.Name(), c.name);
    EXPECT_EQ(b->result_byte2, c.byte2);
    EXPECT_EQ(b->container, c.container);
    EXPECT_EQ(host_.open_handles, 0);
  }
  for (std::uint32_t s : host_.sessions) ASSERT_EQ(s, kSessionToken);
  // Without this the loop above would also pass if no callback had been made.
  EXPECT_FALSE(host_.sessions.empty());
}

TEST_F(EnginesTest, MissingFileIsNotReadable) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  std::uint32_t result = 0xDEAD;
  ASSERT_EQ(engine.ScanFile(Path("absent.com"), 1, &result), CallStatus::kOk);
  // A file that cannot be opened is not a detection and not a failed call; bit 0 of the second
  // result byte is its only mark.
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(engine.block()->result_byte2 & 1, 1);
}

TEST_F(EnginesTest, SecondNameAndHeuristicsFollowTheSettings) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  std::uint32_t result = 0;
  ASSERT_EQ(engine.ScanFile(Sample("dual.exe", ORVEX_MARK_DUAL), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(engine.block()->result_flags, ORVEX_FLAGS_DUAL);
  EXPECT_EQ(engine.Name(), ORVEX_NAME_DUAL);
  EXPECT_EQ(engine.SecondName(), ORVEX_SECOND_NAME_DUAL);
  EXPECT_EQ(Val(engine.block()->result_word), ORVEX_RESULT_WORD_BASE + 6);

  // Set directly in the block between two scans, so the engine has to read it per scan. The same
  // marker counts as clean in the sample table, where this field is left alone.
  engine.block()->heuristics = 3;
  ASSERT_EQ(engine.ScanFile(Sample("heur.exe", ORVEX_MARK_HEURISTIC), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(engine.block()->result_flags, ORVEX_FLAGS_HEURISTIC);
  EXPECT_EQ(engine.block()->verdict, ORVEX_VERDICT_HEURISTIC);
  EXPECT_EQ(engine.Name(), ORVEX_NAME_HEURISTIC);
  // The scan before this one had a second name, so an empty one here shows that the engine clears
  // it.
  EXPECT_EQ(engine.SecondName(), "");
}

TEST_F(EnginesTest, ContainerTypesAndNames) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  const struct Case {
    const char* magic;
    std::uint32_t bits;
    const char* name;
  } cases[] = {{ORVEX_MAGIC_ARCHIVE, ORVEX_CONTAINER_ARCH, ORVEX_NAME_ARCHIVE_TYPE},
               {ORVEX_MAGIC_PACKED, ORVEX_CONTAINER_RTP, ORVEX_NAME_PACKER_TYPE},
               {ORVEX_MAGIC_SFX, ORVEX_CONTAINER_SFX, ORVEX_NAME_SFX_TYPE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t result = 0;
    // The same file name is used for the three contents, so the type has to come from the leading
    // bytes and not from the extension.
    ASSERT_EQ(engine.ScanFile(Sample("box.zip", std::string(c.magic) + "entries"), 1, &result), CallStatus::kOk);
    GuestBlock type(8);
    ASSERT_EQ(engine.Command(ORVEX_CMD_CONTAINER_TYPE, 0, type.address()), 0u);
    OrvexContainerType t;
    std::memcpy(&t, type.bytes(), 8);
    EXPECT_EQ(t.bits, c.bits);
    EXPECT_EQ(t.second, 0u);
    // The bit as the argument itself, and as a word the argument points to.
    GuestBlock name(4), bit(4);
    ASSERT_EQ(engine.Command(ORVEX_CMD_CONTAINER_NAME, c.bits, name.address()), 0u);
    std::uint32_t text = 0;
    std::memcpy(&text, name.bytes(), 4);
    EXPECT_EQ(GuestText8(text), c.name);
    std::memcpy(bit.bytes(), &c.bits, 4);
    ASSERT_EQ(engine.Command(ORVEX_CMD_CONTAINER_NAME, bit.address(), name.address()), 0u);
  }
  GuestBlock name(4);
  // Names are looked up by bit, whatever the last scan found; a bit without a name, such as 0x20,
  // fails the command.
  EXPECT_EQ(engine.Command(ORVEX_CMD_CONTAINER_NAME, ORVEX_CONTAINER_MBX, name.address()), 0u);
  EXPECT_EQ(engine.Command(ORVEX_CMD_CONTAINER_NAME, 0x20, name.address()), kFailed);

  // A plain file afterwards has no container bits; self-extractors go once
  // the host switches their detection off.
  std::uint32_t result = 0;
  ASSERT_EQ(engine.ScanFile(Sample("plain.exe", "plain"), 1, &result), CallStatus::kOk);
  GuestBlock type(8);
  ASSERT_EQ(engine.Command(ORVEX_CMD_CONTAINER_TYPE, 0, type.address()), 0u);
  EXPECT_EQ(type.bytes()[0], 0);
  GuestBlock options(20);
  const std::uint32_t words[5] = {1, 1, 0, 0, 0};
  std::memcpy(options.bytes(), words, 20);
  ASSERT_EQ(engine.Command(ORVEX_CMD_OPTIONS, options.address(), 0), 0u);
  ASSERT_EQ(engine.ScanFile(Sample("sfx.exe", ORVEX_MAGIC_SFX), 1, &result), CallStatus::kOk);
  EXPECT_EQ(engine.block()->container, 0);
}

TEST_F(EnginesTest, SampleDataDescribesTheLastDetection) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  struct Item {
    std::uint32_t tag;
    Bytes value;
  };
  // Asks for the size, then for the data, and splits it into items of tag, length and bytes. A
  // zero tag ends the list and must be the last four bytes. A size of 0 means that there is no
  // sample, and the data command is then not sent.
  auto sample = [&]() {
    std::vector<Item> items;
    std::uint32_t size = 0;
    EXPECT_EQ(engine.CommandWord(ORVEX_CMD_SAMPLE_SIZE, &size), 0u);
    if (size == 0) return items;
    GuestBlock data(size);
    EXPECT_EQ(engine.Command(ORVEX_CMD_SAMPLE_DATA, 0, data.address()), 0u);
    const std::uint8_t* p = data.bytes();
    std::uint32_t at = 0;
    for (;;) {
      std::uint32_t tag, length;
      std::memcpy(&tag, p + at, 4);
      if (tag == 0) {
        EXPECT_EQ(at + 4, size);
        break;
      }
      std::memcpy(&length, p + at + 4, 4);
      items.push_back({tag, Bytes(p + at + 8, p + at + 8 + length)});
      at += 8 + length;
      // The next round reads a four-byte tag, so there must be room for it before the loop goes
      // on.
      if (at + 4 > size) {
        ADD_FAILURE() << "items run past the data";
        break;
      }
    }
    return items;
  };
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  std::uint32_t result = 0;
  ASSERT_EQ(engine.ScanFile(Sample("eicar.com", eicar), 1, &result), CallStatus::kOk);
  std::vector<Item> items = sample();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].tag, static_cast<std::uint32_t>(ORVEX_SAMPLE_TAG_NAME));
  EXPECT_EQ(std::string(items[0].value.begin(), items[0].value.end()), ORVEX_NAME_EICAR);
  EXPECT_EQ(items[2].tag, static_cast<std::uint32_t>(ORVEX_SAMPLE_TAG_SIZE));
  // The file size as a little-endian 32-bit word: 68 bytes for the bare sample.
  EXPECT_EQ(items[2].value, (Bytes{68, 0, 0, 0}));

  ASSERT_EQ(engine.ScanFile(Sample("dual.com", ORVEX_MARK_DUAL), 1, &result), CallStatus::kOk);
  items = sample();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].tag, static_cast<std::uint32_t>(ORVEX_SAMPLE_TAG_SUBMIT));
  EXPECT_EQ(items[3].value, (Bytes{1}));

  ASSERT_EQ(engine.ScanFile(Sample("clean.com", "clean"), 1, &result), CallStatus::kOk);
  // The clean scan comes after two detections, so the old sample must have been dropped.
  EXPECT_TRUE(sample().empty());
}

TEST_F(EnginesTest, CleaningCutsOrBlanksTheMarkerThenScansClean) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  const std::string head = "host program bytes";
  const struct Case {
    const char* what;
    std::string content;
    // With bytes in front of the marker, the file is cut where the marker begins, which takes the
    // text behind it along. A marker at offset 0 leaves nothing in front to keep, so it is
    // overwritten with blanks and the length stays the same.
    std::string cleaned;
  } cases[] = {
      {"appended", head + ORVEX_MARK_CLEANABLE + "virus body", head},
      {"at the start", std::string(ORVEX_MARK_CLEANABLE) + head,
       std::string(sizeof(ORVEX_MARK_CLEANABLE) - 1, ' ') + head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Sample("infected.exe", c.content);
    std::uint32_t result = 0xDEAD;
    ASSERT_EQ(engine.ScanFile(path, 2, &result), CallStatus::kOk) << engine.cpu().fault_text();
    // The block describes the state after cleaning, so a cleaned file reports like a clean one;
    // the bytes on disk show what was done.
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(engine.block()->result_flags, 0);
    EXPECT_EQ(engine.Name(), "");
    EXPECT_EQ(testing::ReadFileBytes(path), c.cleaned);
    EXPECT_EQ(host_.open_handles, 0);
  }
  EXPECT_EQ(engine.Probe().call_mode, 2);
}

TEST_F(EnginesTest, WhatCannotBeCleanedFailsAndStaysUntouched) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  // Code 4242 in the last content is not the 1016 that the repair callback serves, so the callback
  // returns kFailed. A failed cleaning must leave a result, its flags and the file's original
  // bytes.
  for (const std::string& content : {eicar, std::string("x") + ORVEX_MARK_CLEAN_FAILS,
                                     std::string("y") + ORVEX_MARK_REPAIR_PREFIX + "4242%"}) {
    SCOPED_TRACE(content);
    const std::string path = Sample("stays.exe", content);
    std::uint32_t result = 0;
    ASSERT_EQ(engine.ScanFile(path, 2, &result), CallStatus::kOk);
    EXPECT_NE(result, 0u);
    EXPECT_NE(engine.block()->result_flags, 0);
    EXPECT_EQ(testing::ReadFileBytes(path), content);
  }
  // The unknown repair request went to the host and was refused.
  const OrvexEngineProbe probe = engine.Probe();
  EXPECT_EQ(probe.repair_code, 4242u);
  EXPECT_EQ(probe.repair_result, kFailed);
}

TEST_F(EnginesTest, RepairRequestRemovesTheFile) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  const std::string path = Sample("worm.exe", std::string("abc") + ORVEX_MARK_REPAIR_DELETE);
  std::uint32_t result = 0xDEAD;
  ASSERT_EQ(engine.ScanFile(path, 2, &result), CallStatus::kOk) << engine.cpu().fault_text();
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(host_.repair.size(), 2u);
  EXPECT_EQ(host_.repair[0], 1016u);
  // The stored argument is a guest address; it can still be read because ScanFile keeps the path
  // block until the next scan.
  EXPECT_EQ(GuestText16(host_.repair[1]), win::LinuxToWindowsPath(path));
  EXPECT_FALSE(win::GetFileAttributesW(win::LinuxToWindowsPath(path).c_str()) != win::INVALID_FILE_ATTRIBUTES);
  const OrvexEngineProbe probe = engine.Probe();
  // The result is 0 because the host knew the code, and the output word is 1 because the file went
  // away; cleaning needs both, as the second half of the test shows with a word of 0.
  EXPECT_EQ(probe.repair_result, 0u);
  EXPECT_EQ(probe.repair_out, 1u);

  // A host that does not remove it: cleaning fails.
  host_.repair_deletes = false;
  const std::string kept = Sample("worm2.exe", std::string("abc") + ORVEX_MARK_REPAIR_DELETE);
  ASSERT_EQ(engine.ScanFile(kept, 2, &result), CallStatus::kOk);
  EXPECT_NE(result, 0u);
}

TEST_F(EnginesTest, FaultAndLoopEndTheCallAndTheEngineRecovers) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  std::uint32_t result = 0;
  EXPECT_EQ(engine.ScanFile(Sample("fault.exe", ORVEX_MARK_FAULT), 1, &result), CallStatus::kFault);
  // The looping sample ends only when the time budget runs out, so it is cut to 200 ms for this
  // scan and raised again before the recovery call.
  engine.cpu().set_budget_ms(200);
  EXPECT_EQ(engine.ScanFile(Sample("loop.exe", ORVEX_MARK_LOOP), 1, &result), CallStatus::kBudgetExceeded);
  engine.cpu().set_budget_ms(60000);
  ASSERT_EQ(engine.cpu().Call(engine.block()->recovery_entry, {}, &result), CallStatus::kOk);
  // Two calls were broken off but the recovery entry was called once, and the counter follows the
  // latter.
  EXPECT_EQ(engine.Probe().recoveries, 1u);
  // The handles the faulted calls left open are the host's to close; the
  // engine goes on scanning.
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  ASSERT_EQ(engine.ScanFile(Sample("eicar.com", eicar), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 1u);

  Engine faulting("orvex-fault.000");
  ASSERT_TRUE(faulting.ready());
  EXPECT_EQ(faulting.ScanFile(Sample("clean.exe", "clean"), 1, &result), CallStatus::kFault);
}

TEST_F(EnginesTest, SectorObjectsAreScannedAndCleanedThroughTheSectorCallback) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  Bytes sector(512, 0x90);
  std::memcpy(sector.data() + 200, ORVEX_MARK_BOOT, sizeof(ORVEX_MARK_BOOT) - 1);
  OrvexEngineInterface* b = engine.block();
  // The position goes through the block and comes back as callback arguments in the order drive,
  // head, cylinder, sector, count. Head 1 and cylinder 3 differ, so a swap would show.
  b->sector_kind = 1;
  b->drive = 0x80;
  b->cylinder = 3;
  b->head = 1;
  b->sector = 7;
  std::uint32_t result = 0;
  ASSERT_EQ(engine.ScanSector(sector, 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(engine.Name(), ORVEX_NAME_BOOT);
  EXPECT_EQ(b->verdict, ORVEX_VERDICT_BOOT);
  // Mode 1 must not write, even though it found the marker.
  EXPECT_TRUE(host_.sector_write.empty());

  ASSERT_EQ(engine.ScanSector(sector, 2, &result), CallStatus::kOk);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(host_.sector_write, (std::vector<std::uint32_t>{0x80, 1, 3, 7, 1}));
  Bytes expected = sector;
  // In a sector the marker is replaced by zeros, not by blanks as in a file, and the other bytes
  // stay as they were.
  std::memset(expected.data() + 200, 0, sizeof(ORVEX_MARK_BOOT) - 1);
  EXPECT_EQ(host_.written_sector, expected);

  ASSERT_EQ(engine.ScanSector(Bytes(512, 0), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 0u);
}

TEST_F(EnginesTest, MemoryBlocksAreScannedByCommand5) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  const std::string eicar = ORVEX_SAMPLE_EICAR;
  const struct Case {
    std::string bytes;
    std::uint8_t infected;
  } cases[] = {{Padding(5000) + eicar + Padding(10), 1},
               {Padding(10240 - 22) + ORVEX_MARK_CLEANABLE, 1},
               {Padding(10240), 0},
               {Padding(10) + ORVEX_MARK_FAULT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(c.bytes.size() > 30 ? c.bytes.size() - 30 : 0));
    GuestBlock memory(static_cast<std::uint32_t>(c.bytes.size()));
    std::memcpy(memory.bytes(), c.bytes.data(), c.bytes.size());
    GuestBlock in(sizeof(OrvexMemoryBlock));
    // The block is described by its guest address and length, and the engine reads it in place.
    const OrvexMemoryBlock block = {memory.address(), static_cast<std::uint32_t>(c.bytes.size()), 0};
    std::memcpy(in.bytes(), &block, sizeof block);
    // Preset to a value that is neither 0 nor 1, so an engine that leaves the field alone fails.
    // The command returns 0 either way; the verdict is in this field, and a fault marker in memory
    // is just uninfected data.
    engine.block()->memory_infected = 0xEE;
    EXPECT_EQ(engine.Command(ORVEX_CMD_SCAN_MEMORY, in.address(), 0), 0u);
    EXPECT_EQ(engine.block()->memory_infected, c.infected);
  }
}

TEST_F(EnginesTest, ProbeCopiesOutWhatTheHostPushed) {
  Engine engine("orvex.000");
  ASSERT_TRUE(engine.ready());
  OrvexEngineInterface* b = engine.block();
  b->signatures_on = 1;
  b->heuristics = 4;
  b->packers_on = 1;
  b->option_bits = 3;

  GuestBlock nc(8);
  const OrvexAdvancedHeuristics on = {{'N', 'C'}, 1, 7};
  std::memcpy(nc.bytes(), &on, 8);
  EXPECT_EQ(engine.Command(ORVEX_CMD_ADVANCED_HEURISTICS, nc.address(), 0), 0u);
  // A wrong second letter must be refused. The probe later still shows 7 and not 9, so the refused
  // call did not replace the earlier setting.
  const OrvexAdvancedHeuristics bad = {{'N', 'X'}, 1, 9};
  std::memcpy(nc.bytes(), &bad, 8);
  EXPECT_EQ(engine.Command(ORVEX_CMD_ADVANCED_HEURISTICS, nc.address(), 0), kFailed);

  GuestBlock options(20);
  const std::uint32_t words[5] = {1, 0, 1, 1, 4096};
  std::memcpy(options.bytes(), words, 20);
  EXPECT_EQ(engine.Command(ORVEX_CMD_OPTIONS, options.address(), 0), 0u);

  GuestBlock chain(sizeof(OrvexKindChain));
  // Zeroed first, because the whole struct is compared byte by byte with the engine's copy,
  // including the entries beyond count.
  OrvexKindChain kinds{};
  kinds.display_name = 0x12345678;
  kinds.one = 1;
  kinds.count = 3;
  kinds.kinds[0] = 0;
  kinds.kinds[1] = 2;
  kinds.kinds[2] = 5;
  kinds.last_one = 1;
  std::memcpy(chain.bytes(), &kinds, sizeof kinds);
  EXPECT_EQ(engine.Command(ORVEX_CMD_KIND_CHAIN, chain.address(), 0), 0u);

  GuestBlock extension(16);
  EXPECT_EQ(engine.Command(ORVEX_CMD_EXTENSION_MODULE, extension.address(), 0), 0u);

  const OrvexEngineProbe probe = engine.Probe();
  EXPECT_EQ(probe.signatures_on, 1);
  EXPECT_EQ(probe.heuristics, 4);
  EXPECT_EQ(probe.packers_on, 1);
  EXPECT_EQ(probe.option_bits, 3u);
  EXPECT_EQ(probe.advanced_heuristics, 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe.options[i], words[i]) << i;
  EXPECT_EQ(std::memcmp(&probe.kind_chain, &kinds, sizeof kinds), 0);
  EXPECT_EQ(probe.extension_module, extension.address());
  EXPECT_EQ(probe.initialised, 1u);
}

// The bench database: orvex.000's image with 1000 random 16-byte markers
// after the usual list. Each is found by name wherever it stands, across
// the engine's read-block edge too, and the usual samples still count.
TEST_F(EnginesTest, BenchDatabaseFindsItsRandomMarkersByName) {
  HostChunkMemory memory;
  ModuleParts bench = ReadParts(EnginePath("orvex-bench.000"), memory);
  ModuleParts plain = ReadParts(EnginePath("orvex.000"), memory);
  ASSERT_EQ(bench.result, 0);
  ASSERT_EQ(plain.result, 0);
  // A new database changes only the strings section.
  for (std::uint32_t tag : {kChunkTagSCNS, kChunkTagRELO}) {
    // Equal sizes are required first, because the comparison below reads the plain module's size
    // from both blocks.
    ASSERT_EQ(bench.sizes.at(tag), plain.sizes.at(tag));
    EXPECT_EQ(std::memcmp(bench.chunks.at(tag), plain.chunks.at(tag), plain.sizes.at(tag)), 0) << tag;
  }
  OrvexSignatureTable table, plain_table;
  std::memcpy(&table, bench.chunks.at(kChunkTagSTRS), sizeof table);
  std::memcpy(&plain_table, plain.chunks.at(kChunkTagSTRS), sizeof plain_table);
  ASSERT_EQ(table.count, plain_table.count + 1000);
  struct Random {
    std::string marker;
    std::string name;
    std::uint32_t word;
  };
  std::vector<Random> randoms;
  const std::uint8_t* strs = bench.chunks.at(kChunkTagSTRS);
  // The random records follow the usual ones, so the walk starts where the plain table ends.
  for (std::uint32_t i = plain_table.count; i < table.count; ++i) {
    OrvexSignature sig;
    std::memcpy(&sig, strs + table.records + i * sizeof sig, sizeof sig);
    EXPECT_EQ(sig.behaviour, ORVEX_SIG_DETECT);
    EXPECT_EQ(sig.marker_length, 16);
    // Marker and name are copied into strings, as the chunks they come from are released before
    // the scans begin.
    randoms.push_back({std::string(reinterpret_cast<const char*>(strs + sig.marker), sig.marker_length),
                       reinterpret_cast<const char*>(strs + sig.name), sig.result_word});
  }
  for (ModuleParts* parts : {&bench, &plain})
    for (auto& [tag, chunk] : parts->chunks) memory.Release(chunk);
  EXPECT_EQ(randoms[0].name, "Orvex-Bench.0000");
  EXPECT_EQ(randoms[999].name, "Orvex-Bench.0999");

  // Filler that no marker starts in: a fixed pseudo-random stream.
  auto filler = [](std::size_t n) {
    std::string bytes(n, '\0');
    // The fixed seed makes every call yield the same stream from its start, so failures repeat
    // exactly. One byte is taken from the top of each 32-bit state.
    std::uint32_t x = 0x2545F491u;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return bytes;
  };
  const struct Case {
    std::size_t record;
    // Offset 65536 - 7 puts 7 bytes of the 16-byte marker before the 64 KiB edge and 9 after it;
    // 65536 * 5 + 1 starts one byte past such an edge.
    std::size_t offset;
  } cases[] = {{0, 0}, {1, 100}, {500, 65536 - 7}, {999, 3u << 20}, {731, 65536 * 5 + 1}};
  Engine engine("orvex-bench.000");
  ASSERT_TRUE(engine.ready());
  for (const Case& c : cases) {
    const Random& r = randoms[c.record];
    SCOPED_TRACE(r.name + " at " + std::to_string(c.offset));
    const std::string path = Sample("random.bin", filler(c.offset) + r.marker + filler(5000));
    std::uint32_t result = 0xDEAD;
    ASSERT_EQ(engine.ScanFile(path, 1, &result), CallStatus::kOk) << engine.cpu().fault_text();
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(engine.Name(), r.name);
    EXPECT_EQ(engine.block()->result_flags, 0x1);
    EXPECT_EQ(Val(engine.block()->result_word), r.word);
  }
  // One byte short of a marker, and the filler alone, are clean.
  std::uint32_t result = 0xDEAD;
  // The file ends after 15 of the marker's 16 bytes, so a match would mean that the engine had
  // compared beyond the end of the file.
  const std::string cut = filler(70000) + randoms[3].marker.substr(0, 15);
  ASSERT_EQ(engine.ScanFile(Sample("cut.bin", cut), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 0u);
  // At 200000 bytes the filler crosses three 64 KiB edges, at 65536, 131072 and 196608.
  ASSERT_EQ(engine.ScanFile(Sample("filler.bin", filler(200000)), 1, &result), CallStatus::kOk);
  EXPECT_EQ(result, 0u);
  // The usual list still counts, in record order.
  ASSERT_EQ(engine.ScanFile(Sample("eicar.com", ORVEX_SAMPLE_EICAR), 1, &result), CallStatus::kOk);
  EXPECT_EQ(engine.Name(), ORVEX_NAME_EICAR);
  const std::string both = filler(10) + ORVEX_MARK_CLEANABLE + randoms[7].marker;
  ASSERT_EQ(engine.ScanFile(Sample("both.exe", both), 1, &result), CallStatus::kOk);
  EXPECT_EQ(engine.Name(), ORVEX_NAME_CLEANABLE);
  EXPECT_EQ(host_.open_handles, 0);
}

}  // namespace
}  // namespace orvex
