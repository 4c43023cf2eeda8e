// A bounded set of engine sessions on one engine file, shared by the threads
// of a process: a thread takes a session for one request and gives it back,
// and waits while every session is taken, so a flood of requests never loads
// engines without end. Each session's engine calls (AcquireEngine and
// ReleaseEngine) hold that session's lock, so a reload never replaces an
// engine in the middle of a scan.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wintypes.h"
#include "scanner/engine/session.h"

namespace orvex {

class EnginePool {
 public:
  EnginePool() = default;
  ~EnginePool() { Close(); }
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  // Opens `count` sessions on folder + "orvex.000" (the folder ends with
  // "\"). 0, or the first session's load result (the pool is then empty).
  int Open(const win::WCHAR* folder, int count);
  // Waits for every taken session and closes them all.
  void Close();
  // Opens each session anew on the engine file now installed, as it comes
  // back; 0, or the load result of the first that failed (that one stays
  // out of the pool until the next reload).
  int Reload();

  // A free session, waiting while all are taken; null when the pool is
  // closed or holds none.
  ScanSession* Take();
  void Give(ScanSession* session);

  int size() const { return static_cast<int>(slots_.size()); }
  // Sessions taken at this moment, and the most ever taken at once.
  int taken() const;
  int most_taken() const;

  // The engine lock of one session (AcquireEngine, ReleaseEngine).
  void LockEngine(ScanSession* session);
  void UnlockEngine(ScanSession* session);

 private:
  struct Slot {
    ScanSession session;
    std::mutex engine_lock;
    bool open = false;
    bool taken = false;
  };
  int OpenSlot(Slot& slot, std::uint32_t index);

  std::u16string folder_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool closing_ = false;
  int taken_ = 0;
  int most_taken_ = 0;
};

// The pool's session for one scope; `get()` is null when none could be had.
class PooledSession {
 public:
  explicit PooledSession(EnginePool& pool) : pool_(pool), session_(pool.Take()) {}
  ~PooledSession() {
    if (session_) pool_.Give(session_);
  }
  PooledSession(const PooledSession&) = delete;
  PooledSession& operator=(const PooledSession&) = delete;
  ScanSession* get() const { return session_; }

 private:
  EnginePool& pool_;
  ScanSession* session_;
};

}  // namespace orvex
