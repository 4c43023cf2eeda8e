/*
 * Lends a fixed set of loaded engine sessions to threads and takes them back. Take marks an open,
 * free slot and raises taken_; Give undoes both and wakes the waiters; Close raises closing_ and
 * waits for taken_ to reach zero before it unloads the engines. Reload sets aside one slot at a
 * time through the same taken flag. lock_ guards the flags and counters, while each slot's
 * engine_lock covers calls into its engine.
 */
#include "scanner/engine/engine_pool.h"

#include <cstring>

#include "scanner/engine/engine_session.h"
#include "scanner/engine/module_loader.h"

namespace orvex {

int EnginePool::OpenSlot(Slot& slot, std::uint32_t index) {
  const int loaded = OpenEngineSession(&slot.session, folder_.c_str(), 0);
  if (loaded != kModuleLoaded) {
    ClearSession(&slot.session);
    slot.open = false;
    return loaded;
  }
  // OpenEngineSession cleared the record: the pool is attached after it.
  slot.session.instance_pool = this;
  // LockEngine and UnlockEngine have only the session in hand and find its mutex through this
  // index.
  slot.session.pool_slot = index;
  slot.open = true;
  return 0;
}

int EnginePool::Open(const win::WCHAR* folder, int count) {
  // Close takes lock_ itself and leaves closing_ set, so it must run before the guard and the
  // reset below.
  Close();
  std::lock_guard<std::mutex> hold(lock_);
  closing_ = false;
  folder_ = folder ? folder : u"";
  for (int i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    std::memset(static_cast<void*>(&slot->session), 0, sizeof(ScanSession));
    const int loaded = OpenSlot(*slot, static_cast<std::uint32_t>(i));
    if (loaded != 0) {
      // The failed slot is not in the vector yet and OpenSlot has cleared it: when i = 2 fails,
      // slots 0 and 1 are closed here.
      for (auto& open : slots_) {
        CloseEngineSession(&open->session);
        ClearSession(&open->session);
      }
      slots_.clear();
      return loaded;
    }
    slots_.push_back(std::move(slot));
  }
  return 0;
}

void EnginePool::Close() {
  std::unique_lock<std::mutex> hold(lock_);
  closing_ = true;
  changed_.notify_all();
  changed_.wait(hold, [this] { return taken_ == 0; });
  for (auto& slot : slots_) {
    if (slot->open) CloseEngineSession(&slot->session);
    ClearSession(&slot->session);
  }
  slots_.clear();
}

int EnginePool::Reload() {
  int first_failure = 0;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return !slot.taken || closing_; });
    if (closing_) break;
    // Out of the pool while its engine is replaced; the others go on.
    slot.taken = true;
    hold.unlock();
    // A slot whose last reload failed is closed already and only needs opening.
    if (slot.open) CloseEngineSession(&slot.session);
    const int loaded = OpenSlot(slot, i);
    if (loaded != 0 && first_failure == 0) first_failure = loaded;
    hold.lock();
    slot.taken = false;
    changed_.notify_all();
  }
  return first_failure;
}

ScanSession* EnginePool::Take() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (closing_) return nullptr;
    bool any_open = false;
    for (auto& slot : slots_) {
      any_open |= slot->open;
      if (slot->open && !slot->taken) {
        slot->taken = true;
        most_taken_ = std::max(most_taken_, ++taken_);
        return &slot->session;
      }
    }
    // Only a reload in progress can bring a closed slot back.
    bool reloading = false;
    for (auto& slot : slots_) reloading |= !slot->open && slot->taken;
    // With no slot open and none being reloaded, nobody would signal changed_, and the wait below
    // would not end.
    if (!any_open && !reloading) return nullptr;
    changed_.wait(hold);
  }
}

void EnginePool::Give(ScanSession* session) {
  if (!session) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& slot : slots_) {
    // A foreign session, or one given back twice, matches no taken slot, so taken_ is not lowered
    // for it.
    if (&slot->session != session || !slot->taken) continue;
    slot->taken = false;
    --taken_;
    changed_.notify_all();
    return;
  }
}

int EnginePool::taken() const {
  std::lock_guard<std::mutex> hold(lock_);
  return taken_;
}

int EnginePool::most_taken() const {
  std::lock_guard<std::mutex> hold(lock_);
  return most_taken_;
}

void EnginePool::LockEngine(ScanSession* session) {
  if (session->pool_slot < slots_.size()) slots_[session->pool_slot]->engine_lock.lock();
}

void EnginePool::UnlockEngine(ScanSession* session) {
  if (session->pool_slot < slots_.size()) slots_[session->pool_slot]->engine_lock.unlock();
}

}  // namespace orvex
