// The scanner's side of the archive module: the temporary files of an open
// container, the host requests the module makes, and loading the module.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/paths.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/object_record.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class ContainerTempListTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    record_ = NewObjectRecord();
    ASSERT_NE(record_, nullptr);
    record_->temp_files = NewContainerTempList();
    ASSERT_NE(record_->temp_files, 0u);
  }
  void TearDown() override {
    ClearContainerTempFiles(nullptr, record_->temp_files);
    FreeGuestBlock(record_->temp_files);
    FreeObjectRecord(record_);
    RootedTest::TearDown();
  }
  std::string Make(const std::string& name) {
    EXPECT_TRUE(testing::WriteFileBytes(Path(name), "data"));
    return Path(name);
  }
  ObjectRecord* record_ = nullptr;
};

TEST_F(ContainerTempListTest, RemovingDeletesOnlyANameOfTheListComparedExactly) {
  const std::string listed = Make("ORX1.tmp");
  const std::string other = Make("keep.txt");
  const std::u16string listed_name = u"?c?" + win::LinuxToWindowsPath(listed);
  ASSERT_EQ(RecordContainerTempFile(record_->temp_files, listed_name.c_str()), 1);

  // A name the module makes up, or the listed one in another case, is left.
  RemoveContainerTempFile(record_, win::LinuxToWindowsPath(other).c_str());
  std::u16string upper = listed_name;
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  RemoveContainerTempFile(record_, upper.c_str());
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(Exists(listed));

  RemoveContainerTempFile(record_, listed_name.c_str());
  EXPECT_FALSE(Exists(listed));
  auto* block = static_cast<ContainerTempBlock*>(
      enginecpu::GuestSpace::Instance().HostPointer(record_->temp_files, sizeof(ContainerTempBlock)));
  EXPECT_EQ(block->count, 0u);
  EXPECT_EQ(block->slots[0].used, 0);
}

}  // namespace
}  // namespace orvex
