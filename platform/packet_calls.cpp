/*
 * Matches replies to callers by registering a reply slot under the request's id, sending, and
 * sleeping until the reader thread fills that slot. The slots and the end flags are shared under
 * mutex_, while send_mutex_ covers sends alone, so a blocked send does not hold up the reader. The
 * id must already stand in the request and be unique among the calls in flight.
 */
#include "platform/packet_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace win {

PacketCaller::PacketCaller(int fd, std::size_t id_offset, std::size_t max_record)
    : fd_(fd), id_offset_(id_offset), max_record_(max_record) {
  reader_ = std::thread([this] { ReadReplies(); });
}

PacketCaller::~PacketCaller() {
  // Shutting down first ends the reader's blocking recv, so the join can return; the descriptor is
  // closed once nobody reads it.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  close(fd_);
}

std::uint32_t PacketCaller::NextId() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  return id;
}

bool PacketCaller::Send(const std::vector<std::uint8_t>& record) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  return send(fd_, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

PacketCaller::Result PacketCaller::Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply) {
  std::uint32_t id;
  std::memcpy(&id, request.data() + id_offset_, 4);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Result::kClosed;
    if (gone_) return Result::kGone;
    // Registered before sending, since the reply may arrive before Send returns.
    waiting_[id] = reply;
    done_[id] = false;
  }
  bool sent = Send(request);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) replied_.wait(lock, [&] { return done_[id] || gone_; });
  // A reply that came in counts even if the peer went or Close ran meanwhile.
  bool done = done_[id];
  waiting_.erase(id);
  done_.erase(id);
  if (done) return Result::kReplied;
  return closed_ ? Result::kClosed : Result::kGone;
}

void PacketCaller::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  shutdown(fd_, SHUT_RDWR);
}

void PacketCaller::ReadReplies() {
  std::vector<std::uint8_t> record(max_record_);
  for (;;) {
    // MSG_TRUNC reports the record's full length, which exposes an oversized one.
    ssize_t got = recv(fd_, record.data(), record.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (static_cast<std::size_t>(got) > record.size() || static_cast<std::size_t>(got) < id_offset_ + 4) continue;
    std::uint32_t id;
    std::memcpy(&id, record.data() + id_offset_, 4);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = waiting_.find(id);
    if (found == waiting_.end() || done_[id]) continue;  // late or unasked
    found->second->assign(record.begin(), record.begin() + got);
    done_[id] = true;
    replied_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  replied_.notify_all();
}

}  // namespace win
