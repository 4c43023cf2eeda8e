#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

class ServicesTest : public RootedTest {};

TEST_F(ServicesTest, DeletesTheServiceKeyTree) {
  if (!orvex::testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Bad\\Parameters", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Good", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  EXPECT_EQ(OpenServiceW(manager, u"Missing", SERVICE_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE query = OpenServiceW(manager, u"bad", SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, 0u);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query);
  SC_HANDLE service = OpenServiceW(manager, u"Bad", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, 0u);
  EXPECT_TRUE(DeleteService(service));
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));

  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Bad", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Good", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(ServicesTest, ManagerRights) {
  EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SC_HANDLE plain = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(plain, 0u);
  CloseServiceHandle(plain);
  orvex::testing::ScopedNonAdmin user;
  if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
