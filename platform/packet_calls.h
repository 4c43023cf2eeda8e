// Calls over one connected SOCK_SEQPACKET socket, several at once from
// several threads: each request carries a u32 id at a fixed offset, and a
// reader thread hands each reply to the caller whose id it carries. Used by
// the client ends of served devices and ports.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace win {

class PacketCaller {
 public:
  enum class Result { kReplied, kGone, kClosed };

  // Takes the socket over. Replies longer than `max_record` are dropped.
  PacketCaller(int fd, std::size_t id_offset, std::size_t max_record);
  ~PacketCaller();
  PacketCaller(const PacketCaller&) = delete;
  PacketCaller& operator=(const PacketCaller&) = delete;

  // Sends `request` (whose id stands at the offset) and waits for the reply
  // with the same id. kGone once the peer went, kClosed after Close.
  Result Call(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>* reply);
  // Sends without waiting for a reply; false when the peer is gone.
  bool Send(const std::vector<std::uint8_t>& record);
  // Ends every call now and later (kClosed).
  void Close();
  // A fresh id for a request.
  std::uint32_t NextId();

 private:
  void ReadReplies();

  const int fd_;
  const std::size_t id_offset_;
  const std::size_t max_record_;
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::map<std::uint32_t, std::vector<std::uint8_t>*> waiting_;
  std::map<std::uint32_t, bool> done_;
  std::uint32_t next_id_ = 1;
  bool gone_ = false;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace win
