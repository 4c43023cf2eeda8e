/*
 * Guards settings changes with a per-process flag and a prompt that other code installs.
 * UnlockSettings tries the flag, then the stored lock state, then the prompt, and sets the flag
 * only when the typed password's check value matches. Flag and prompt are atomics.
 */
#include "common/settings_lock.h"

#include <atomic>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/strings.h"

namespace orvex {

namespace {

// One per process; a new process starts locked.
std::atomic<int> g_unlocked{0};
std::atomic<SettingsLockPrompt> g_prompt{nullptr};

// Wipes a buffer that held a password.
void Wipe(WCHAR* text, int capacity) {
  // Volatile stores stay even though nothing reads the buffer afterwards.
  volatile WCHAR* p = text;
  for (int i = 0; i < capacity; ++i) p[i] = 0;
}

}  // namespace

std::uint16_t SettingsLockCheck(const WCHAR* password) {
  char ansi[kSettingsPasswordMaxBytes + 1];
  WideToAnsi(password ? password : u"", ansi, sizeof(ansi));
  std::size_t length = 0;
  while (ansi[length]) ++length;
  std::uint16_t check = Crc16Update(ansi, length, 0);
  volatile char* p = ansi;
  for (std::size_t i = 0; i < sizeof(ansi); ++i) p[i] = 0;
  return check;
}

int SettingsPasswordMatches(const WCHAR* password, std::uint32_t expected) {
  return static_cast<std::uint32_t>(SettingsLockCheck(password)) == expected ? 1 : 0;
}

SettingsLockPrompt SetSettingsLockPrompt(SettingsLockPrompt prompt) { return g_prompt.exchange(prompt); }

int UnlockSettings() {
  if (g_unlocked.load()) return 1;
  CommonSettings settings;
  LoadCommonSettings(&settings, 1);
  // The flag stays clear here, so a lock switched on later takes effect at the next call.
  if (settings.LockSettings == 0) return 1;

  SettingsLockPrompt prompt = g_prompt.load();
  if (!prompt) return 0;
  WCHAR password[kSettingsPasswordCapacity] = {};
  int confirmed = prompt(settings.LockPassword, password, kSettingsPasswordCapacity);
  // Ends the text inside the buffer whatever the prompt wrote, before it is converted.
  password[kSettingsPasswordCapacity - 1] = 0;
  // Checked here too, so that no prompt can unlock without the password.
  int matches = confirmed && SettingsPasswordMatches(password, settings.LockPassword);
  // Comes before the result is tested, so both outcomes leave a cleared buffer.
  Wipe(password, kSettingsPasswordCapacity);
  if (!matches) return 0;
  g_unlocked.store(1);
  return 1;
}

void RelockSettings() { g_unlocked.store(0); }

void InitSettingsLock() { g_unlocked.store(0); }

int SettingsUnlocked() { return g_unlocked.load(); }

}  // namespace orvex
