/*
 * Checks that a plain CModuleObject answers each tried control code with kStatusNotHandled, and
 * that InputHolds accepts only ranges lying within the input.
 */
#include "common/module_object.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(ModuleObject, TheRootAnswersEveryCodeAsNotHandled) {
  CModuleObject module(ModuleId("ORXP"));
  EXPECT_EQ(module.module_id(), 0x4F525850u);
  DWORD result = 0;
  for (DWORD code : {0u, 0x10000u, 0x10001u, 0x20000u, 0x30000u, 0xFFFFFFFFu})
    EXPECT_EQ(module.Control(ModuleId("ORXP"), 0, 0, code, nullptr, 0, nullptr, nullptr, &result), kStatusNotHandled);
  EXPECT_EQ(module.host_callback(), nullptr);
  EXPECT_EQ(module.resource_instance(), 0u);
}

TEST(ModuleObject, InputRangesNeverWrap) {
  struct Case {
    DWORD in_length, offset, length;
    bool holds;
  };
  // Adding offset and length in 32 bits would wrap: 0xFFFFFFF0 + 0x20 gives 0x10, which looks
  // smaller than 24. An empty range at the very end is allowed.
  const Case cases[] = {
      {24, 24, 0, true},   {24, 20, 4, true},        {24, 20, 5, false},       {24, 25, 0, false},
      {24, 0, 24, true},   {24, 0xFFFFFFF0u, 0x20, false}, {24, 8, 0xFFFFFFFCu, false}, {0, 0, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InputHolds(c.in_length, c.offset, c.length), c.holds) << c.in_length << " " << c.offset << " " << c.length;
}

}  // namespace
}  // namespace orvex
