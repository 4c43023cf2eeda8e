// A recording host for the update module's tests: it keeps every message,
// status text and credential prompt, answers messages and prompts from a
// table, and opens the module key for host code 11, until the kernel
// service answers the update codes.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/winsock.h"
#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/http_client.h"
#include "plugins/fetch/transfers.h"
#include "plugins/framework/host_services.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

struct UpdateHostMessage {
  std::u16string text;
  DWORD style, kind, assumed;
};

struct UpdateHostPrompt {
  std::u16string prompt, user, password;
};

struct UpdateHost {
  std::mutex mutex;
  std::vector<UpdateHostMessage> messages;
  std::vector<std::u16string> status_texts;
  std::vector<UpdateHostPrompt> prompts;
  std::deque<DWORD> answers;  // to messages, first to last; then the assumed answer
  // Answers to prompts: user and password, or an empty user to cancel.
  std::deque<std::pair<std::u16string, std::u16string>> credentials;
  bool refuse_hosts = false;
  std::vector<DWORD> codes;
  // Update questions (0x40001): each one's kind and size, answered from
  // the queue (then 0, declined).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asks;
  std::deque<DWORD> ask_answers;
  // End-of-run notices (0xF000) and configuration files handed over
  // (0xF001).
  std::vector<std::uint32_t> done_words;
  std::vector<std::u16string> config_files;
  bool refuse_config_files = false;
};

inline UpdateHost& TheUpdateHost() {
  static auto* host = new UpdateHost;
  return *host;
}

inline constexpr WCHAR kUpdateModuleKey[] = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Modules\\Update\\Settings";

inline DWORD ORVEX_STDCALL UpdateHostCallback(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD in_length,
                                              void* out, DWORD* out_length, DWORD* result) {
  UpdateHost& h = TheUpdateHost();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.codes.push_back(code);
  switch (code) {
    case HOST_MESSAGE: {
      HostMessageBlock block;
      std::memcpy(&block, in, sizeof(block));
      h.messages.push_back({block.text ? block.text : u"", block.style, block.kind, block.assumed_answer});
      DWORD answer = block.assumed_answer;
      if (!h.answers.empty()) {
        answer = h.answers.front();
        h.answers.pop_front();
      }
      if (result) *result = answer;
      return 0;
    }
    case HOST_STATUS_TEXT:
      h.status_texts.emplace_back(static_cast<const WCHAR*>(in), in_length / 2 - 1);
      return 0;
    case 10: {
      const auto* bytes = static_cast<const std::uint8_t*>(in);
      std::uint32_t head[5];
      std::memcpy(head, bytes, sizeof(head));
      auto text_at = [&](std::uint32_t offset) {
        std::u16string text;
        for (std::uint32_t i = offset; i + 1 < in_length; i += 2) {
          char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
          if (!c) break;
          text += c;
        }
        return text;
      };
      h.prompts.push_back({text_at(head[2]), text_at(head[3]), text_at(head[4])});
      if (h.credentials.empty() || h.credentials.front().first.empty()) {
        if (!h.credentials.empty()) h.credentials.pop_front();
        if (result) *result = 0;
        return 0;
      }
      auto [user, password] = h.credentials.front();
      h.credentials.pop_front();
      auto* reply = static_cast<std::uint8_t*>(out);
      std::uint32_t reply_head[3] = {12, 12, static_cast<std::uint32_t>(12 + 2 * (user.size() + 1))};
      std::memcpy(reply, reply_head, 12);
      std::memcpy(reply + 12, user.c_str(), 2 * (user.size() + 1));
      std::memcpy(reply + reply_head[2], password.c_str(), 2 * (password.size() + 1));
      if (out_length) *out_length = reply_head[2] + static_cast<DWORD>(2 * (password.size() + 1));
      if (result) *result = 1;
      return 0;
    }
    case 11: {
      std::uint32_t mode;
      std::memcpy(&mode, in, 4);
      win::HKEY key = 0;
      if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kUpdateModuleKey, &key,
                          mode ? win::KEY_READ | win::KEY_WRITE : win::KEY_READ) != 0)
        key = 0;
      if (result) *result = key;
      return 0;
    }
    case 41: {
      std::uint32_t sub;
      std::memcpy(&sub, in, 4);
      if (sub == 7) {
        struct Question {
          char host[256];
          std::uint32_t answer;
        };
        Question* question;
        std::memcpy(&question, static_cast<const std::uint8_t*>(in) + sizeof(void*), sizeof(question));
        question->answer = h.refuse_hosts ? 1 : 0;
        if (result) *result = 1;
      }
      return 0;
    }
    case 0x40001: {
      std::uint32_t head[5];
      std::memcpy(head, in, sizeof(head));
      h.asks.push_back({head[1], head[2]});
      DWORD answer = 0;
      if (!h.ask_answers.empty()) {
        answer = h.ask_answers.front();
        h.ask_answers.pop_front();
      }
      if (result) *result = answer;
      return 0;
    }
    case 0xF000: {
      std::uint32_t word;
      std::memcpy(&word, in, 4);
      h.done_words.push_back(word);
      return 0;
    }
    case 0xF001:
      h.config_files.emplace_back(static_cast<const WCHAR*>(in));
      return h.refuse_config_files ? 1 : 0;
    default:
      return 0;
  }
}

inline void ResetUpdateHost() {
  UpdateHost& h = TheUpdateHost();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.messages.clear();
  h.status_texts.clear();
  h.prompts.clear();
  h.answers.clear();
  h.credentials.clear();
  h.refuse_hosts = false;
  h.codes.clear();
  h.asks.clear();
  h.ask_answers.clear();
  h.done_words.clear();
  h.config_files.clear();
  h.refuse_config_files = false;
}

// Each test of the update module: its own root, WinSock started, names
// only from the hosts file, short waits, the module's strings, and this
// host behind the callback.
// The module's remembered state (status fields, last update, versions)
// back to a fresh start, so that no test sees another's leftovers.
inline void ResetUpdateOwner() {
  fetch::UpdateOwner& owner = fetch::Owner();
  owner.client_process_id.store(0);
  owner.database_version.store(0);
  owner.base_build.store(0);
  owner.user_agent_tail[0] = 0;
  owner.last_error_code.store(0);
  owner.last_update.store(-1);
  std::lock_guard<std::mutex> lock(owner.status_mutex);
  owner.status = fetch::UpdateStatus{};
}

class UpdateModuleTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(0x0101, &data), 0);
    win::SetSystemResolverForTesting(false);
    fetch::SetSocketWaitSecondsForTesting(2);
    fetch::SetWaitScaleForTesting(1);
    SetResourceInstance(win::GetModuleHandleW(nullptr));
    ResetUpdateHost();
    ResetUpdateOwner();
    SetHostCallback(0x31647055 /* 'Upd1' */, &UpdateHostCallback);
  }
  void TearDown() override {
    SetHostCallback(0, nullptr);
    win::SetSystemResolverForTesting(true);
    win::WSACleanup();
    RootedTest::TearDown();
  }
};

}  // namespace orvex::testing
