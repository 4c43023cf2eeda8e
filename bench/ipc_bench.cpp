// Round trips through named objects: one process sets an automatic-reset
// event, another wakes and answers on a second one. This is the cost the
// transport pays per hop (request, ack, reply).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/named_objects.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace {

using namespace win;

constexpr const char16_t* kPing = u"Global\\OrvexBenchPing";
constexpr const char16_t* kPong = u"Global\\OrvexBenchPong";
constexpr const char16_t* kStop = u"Global\\OrvexBenchStop";

// The answering side: every ping gets a pong until the stop event is set.
int Answer() {
  // OpenEventW fails if a name does not exist, so the parent must have created all three events
  // before it starts this process. A failed open ends the process with exit code 1.
  HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, kPing);
  HANDLE pong = OpenEventW(EVENT_MODIFY_STATE, FALSE, kPong);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, kStop);
  if (!ping || !pong || !stop) return 1;
  // Ping must stay first. The wait reports the lowest signalled index, so WAIT_OBJECT_0 means a
  // ping, while stop gives WAIT_OBJECT_0 + 1 and ends the loop.
  HANDLE both[] = {ping, stop};
  while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) SetEvent(pong);
  return 0;
}

std::u16string Self() {
  char path[4096];
  // readlink writes no terminator, so the string is built from the returned length. A failure
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? WideFromUtf8(std::string(path, n)) : std::u16string();
}

void BM_CrossProcessRoundTrip(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, kPing);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, kPong);
  // Stop is manual-reset and stays set once signalled. Ping and pong are automatic-reset, so each
  // wait uses up one signal and the next round starts clear.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStop);
  std::u16string line = u"\"" + Self() + u"\" --answer";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    state.SkipWithError("the answering process did not start");
    return;
  }
  for (auto _ : state) {
    // The first ping may come before the child has opened its events. It stays signalled until a
    // wait takes it, so no ready handshake is needed, and the first round also includes the
    // child's startup.
    SetEvent(ping);
    if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  // This also runs after a missed answer. Waiting for the child to exit matters because the
  // library may call this function again: a child still holding the stop event would keep it alive
  // and set, and the next child would quit at once.
  SetEvent(stop);
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(stop);
  CloseHandle(pong);
  CloseHandle(ping);
}
// Much of a round trip is spent waiting or in the other process, which this process's CPU time
// would leave out.
BENCHMARK(BM_CrossProcessRoundTrip)->UseRealTime();

void BM_NamedMutexTakeAndRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\OrvexBenchMutex");
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_NamedMutexTakeAndRelease);

void BM_CreateAndCloseNamedEvent(benchmark::State& state) {
  for (auto _ : state) CloseHandle(CreateEventW(nullptr, FALSE, FALSE, u"Global\\OrvexBenchTemp"));
}
BENCHMARK(BM_CreateAndCloseNamedEvent);

// What the transport pays per request and size: a mapping made, viewed,
// written and closed.
void BM_CreateViewAndCloseNamedMapping(benchmark::State& state) {
  const DWORD size = static_cast<DWORD>(state.range(0));
  for (auto _ : state) {
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, u"Global\\OrvexBenchMap");
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    // Writing the whole view touches each of its pages, so the cost of faulting them in is part of
    // the result.
    std::memset(view, 1, size);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
}
BENCHMARK(BM_CreateViewAndCloseNamedMapping)->Arg(1024)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
  // The child is this same program. The check comes before the benchmark library starts, so the
  // child only answers.
  if (argc > 1 && std::strcmp(argv[1], "--answer") == 0) return Answer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
