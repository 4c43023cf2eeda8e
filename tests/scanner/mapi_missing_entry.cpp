// A mail library that lacks FreeProws: a caller must bind nothing of it and
// call none of the eight entry points it has.
#include <cstdlib>

#define MAPI_EXPORT extern "C" __attribute__((visibility("default")))

MAPI_EXPORT long MAPIInitialize(void*) { std::abort(); }
MAPI_EXPORT long MAPILogonEx(unsigned long, char*, char*, unsigned, void**) { std::abort(); }
MAPI_EXPORT void MAPIUninitialize() { std::abort(); }
MAPI_EXPORT unsigned MAPIFreeBuffer(void*) { std::abort(); }
MAPI_EXPORT unsigned UlRelease(void*) { std::abort(); }
MAPI_EXPORT long HrQueryAllRows(void*, void*, void*, void*, long, void**) { std::abort(); }
MAPI_EXPORT long HrGetOneProp(void*, unsigned, void**) { std::abort(); }
MAPI_EXPORT long HrSetOneProp(void*, void*) { std::abort(); }
