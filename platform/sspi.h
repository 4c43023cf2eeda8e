// The security support provider interface as secur32.dll offers it: the
// types, status values and the four calls a client needs to run an NTLM
// handshake. Callers bind the calls by name from the library
// (LoadLibraryW, GetProcAddress); our secur32 carries NTLM only.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace win {

using SECURITY_STATUS = LONG;
using SEC_CHAR = char;

// Two opaque words that a caller stores and passes back by pointer. Credentials and contexts are
// aliases of this one type, so the compiler does not notice when one is passed in place of the
// other.
struct SecHandle {
  std::uintptr_t dwLower;
  std::uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using TimeStamp = LONGLONG;

// cbBuffer counts bytes. For an output token the caller puts the capacity of pvBuffer there before
// the call and reads the token's length from it afterwards.
struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

// pBuffers points to an array of cBuffers elements, which must stay alive during the call.
struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};

// The lengths count characters without the terminating null. The strings are bytes here, so Flags
// has to be SEC_WINNT_AUTH_IDENTITY_ANSI.
struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User;
  ULONG UserLength;
  unsigned char* Domain;
  ULONG DomainLength;
  unsigned char* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

constexpr SECURITY_STATUS SEC_E_OK = 0;
// Positive, so it is no failure: the peer's answer must be fed into another
// InitializeSecurityContextA call. A test for SEC_E_OK alone would end the handshake too early.
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
// The SEC_E_ failures have the top bit set, so after the cast to the signed LONG they are
// negative, and "status < 0" tells them from SEC_E_OK and SEC_I_CONTINUE_NEEDED.
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300u);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301u);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302u);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304u);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305u);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308u);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030Eu);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321u);

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SECURITY_NETWORK_DREP = 0;
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;

// The ISC_REQ_ values are single bits, to be combined with "|" in context_requirements.
constexpr ULONG ISC_REQ_DELEGATE = 0x1;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_REQ_CONNECTION = 0x800;

using SEC_GET_KEY_FN = void (*)(void* arg, void* principal, ULONG key_version, void** key, SECURITY_STATUS* status);

using AcquireCredentialsHandleAFn = SECURITY_STATUS (*)(SEC_CHAR* principal, SEC_CHAR* package, ULONG credential_use,
                                                        void* logon_id, void* auth_data, SEC_GET_KEY_FN get_key,
                                                        void* get_key_argument, CredHandle* credential,
                                                        TimeStamp* expiry);
using InitializeSecurityContextAFn = SECURITY_STATUS (*)(CredHandle* credential, CtxtHandle* context,
                                                         SEC_CHAR* target_name, ULONG context_requirements,
                                                         ULONG reserved1, ULONG target_data_representation,
                                                         SecBufferDesc* input, ULONG reserved2,
                                                         CtxtHandle* new_context, SecBufferDesc* output,
                                                         ULONG* context_attributes, TimeStamp* expiry);
using FreeCredentialsHandleFn = SECURITY_STATUS (*)(CredHandle* credential);
using DeleteSecurityContextFn = SECURITY_STATUS (*)(CtxtHandle* context);

}  // namespace win
