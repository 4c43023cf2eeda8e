// The system events a scheduled task can wait for, seen by comparing two
// looks at the system a scheduler tick apart:
//
//   2  a dial-up or VPN connection: a point-to-point interface comes up
//   3  the signature database was updated: the build of the installation's
//      orvex.000 rose
//   4  program components were updated: a program file of the installation
//      (orvex*, orx.ovl, *.so, the engine modules but orvex.000) is new or
//      was replaced
//   5  a user logged on: a new login session in the login records
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace orvex::kernel {

constexpr std::uint32_t kEventConnection = 2;
constexpr std::uint32_t kEventSignatureUpdate = 3;
constexpr std::uint32_t kEventComponentUpdate = 4;
constexpr std::uint32_t kEventLogon = 5;

struct SystemSnapshot {
  std::set<std::string> connections;  // point-to-point interfaces that are up
  std::uint32_t signature_build = 0;  // 0: not readable
  // Program file name -> modification time (ns) and size.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> components;
  std::set<std::string> logons;  // one key per login session
};

// Looks at the system; `install_folder` is the installation's Linux folder.
SystemSnapshot TakeSystemSnapshot(const std::string& install_folder);

// The events between the two looks, as bits 1 << event.
std::uint32_t SystemEventsBetween(const SystemSnapshot& before, const SystemSnapshot& after);

// Whether a file of the installation is a program component.
bool IsProgramComponent(const std::string& file_name);

}  // namespace orvex::kernel
