// Exercises the foundation once, end to end, and says what it did.
#include <cstdio>

#include "platform/root.h"
#include "platform/text.h"

int main() {
  std::printf("orvex foundation smoke run\n");
  std::printf("installation root: %s\n", win::InstallRoot().c_str());
  std::printf("system code page: %u\n", win::GetACP());
  return 0;
}
