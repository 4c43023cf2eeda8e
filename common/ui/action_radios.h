// The action pages' radio groups (dialog 205 of the scanner and of a
// module's scanner settings), in radio order, with the action bit each
// stands for, and the bit that sends the object to quarantine as well.
#pragma once

#include <cstdint>

namespace orvex {

struct ActionRadio {
  int id;
  std::uint32_t bit;
};

// Clean, notify or ask, do nothing, rename, delete, cleaning methods 1-4.
inline constexpr ActionRadio kDetectionActionRadios[] = {{1021, 0x2},   {1022, 0x4},   {1025, 0x1},
                                                         {1023, 0x8},   {1024, 0x10},  {1041, 0x100},
                                                         {1042, 0x200}, {1043, 0x400}, {1044, 0x800}};
// Ask, do nothing, rename, delete, cleaning methods 1-4.
inline constexpr ActionRadio kUncleanableActionRadios[] = {{1027, 0x4},   {1030, 0x1},   {1028, 0x8},
                                                           {1029, 0x10},  {1045, 0x100}, {1049, 0x200},
                                                           {1050, 0x400}, {1051, 0x800}};
inline constexpr std::uint32_t kQuarantineActionBit = 0x10000;

}  // namespace orvex
