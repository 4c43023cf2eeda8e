// The scanner program with the extension module and the sample-submission
// module of its program folder: what each adds to a real run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using RunResult = testing::ProgramRun;

const std::string kExtensionSample = std::string("lead ") + ORVEX_MARK_EXTENSION + " trail";

class ModuleProgramTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    data_ = Path("data");
    fs::create_directories(data_);
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }

  // A program folder of its own with the main engine and the named test
  // modules (file in tests/engines -> name in the folder).
  void UseModules(const std::vector<std::pair<std::string, std::string>>& modules) {
    const std::string bin = Path("bin");
    fs::remove_all(bin);
    program_ = testing::CopyProgramWithLibraries(ORVEX_PROGRAM, bin);
    fs::copy_file(fs::path(ORVEX_PROGRAM).parent_path() / "orvex.000", bin + "/orvex.000");
    for (const auto& [file, name] : modules)
      fs::copy_file(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + file, bin + "/" + name);
  }

  RunResult Run(std::vector<std::string> args) {
    args.push_back("/report=" + Path("report.txt"));
    return testing::RunProgramAndRead(program_, args, Path("stdout.txt"), Path("stderr.txt"));
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::string data_;
  std::string program_ = ORVEX_PROGRAM;
};

TEST_F(ModuleProgramTest, TheExtensionMarkerIsFoundOnlyWithAWorkingExtensionModule) {
  ASSERT_TRUE(WriteFileBytes(data_ + "/marked.exe", kExtensionSample));
  ASSERT_TRUE(WriteFileBytes(data_ + "/plain.exe", std::string(5000, 'Z')));
  struct Case {
    const char* module;  // "" for none
    bool found;
  };
  const Case cases[] = {{"orvex.003", true}, {"", false}, {"orvex-extension-damaged.003", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::vector<std::pair<std::string, std::string>> modules;
    if (c.module[0] != 0) modules.push_back({c.module, "orvex.003"});
    UseModules(modules);
    const RunResult r = Run({"/noquestion", data_});
    EXPECT_EQ(r.exit_code, c.found ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(Has(r.out, "marked.exe - Orvex-Test.Extension"), c.found) << r.out;
    EXPECT_FALSE(Has(r.out, "plain.exe -")) << r.out;
    // A missing or damaged extension is silent.
    EXPECT_FALSE(Has(r.err, "003")) << r.err;
    EXPECT_EQ(ReadFileBytes(data_ + "/marked.exe"), kExtensionSample);
  }
}

}  // namespace
}  // namespace orvex
