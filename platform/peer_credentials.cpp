/*
 * Identifies the process behind a connected local socket from the kernel's record of it, decides
 * whether that process belongs to this installation, and builds the folder paths under which
 * endpoint sockets live.
 */
#include "platform/peer_credentials.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/root.h"

namespace win {

bool ReadPeerIdentity(int socket_fd, PeerIdentity* peer) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
    return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  return true;
}

bool PeerIsInstallationUser(const PeerIdentity& peer) {
  if (peer.uid == 0 || peer.uid == geteuid()) return true;
  struct stat st;
  // Only the group in the socket's credentials counts, not supplementary ones; when the root
  // cannot be read, nobody is admitted by group.
  return stat(InstallRoot().c_str(), &st) == 0 && peer.gid == st.st_gid;
}

std::string RunFolder(const char* kind, bool make) {
  std::string folder = InstallRoot() + "/run";
  if (make) mkdir(folder.c_str(), 0770);
  folder += "/";
  folder += kind;
  if (make) mkdir(folder.c_str(), 0770);
  return folder;
}

}  // namespace win
