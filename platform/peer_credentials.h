// Who is at the other end of a local socket. The layer's own endpoints
// (served devices, ports) admit only the installation's user and group, as
// the transport's named objects do.
#pragma once

#include <sys/types.h>

#include <string>

namespace win {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of a connected AF_UNIX socket; false when it cannot be read.
bool ReadPeerIdentity(int socket_fd, PeerIdentity* peer);

// The peer runs as this process's user, as root, or in the installation
// root's group.
bool PeerIsInstallationUser(const PeerIdentity& peer);

// Folder "run/<kind>" of the installation root, for the sockets by which
// the layer's endpoints are found; made when missing if `make` is set (a
// server's side: a client that only looks makes nothing).
std::string RunFolder(const char* kind, bool make = true);

}  // namespace win
