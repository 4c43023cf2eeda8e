// secur32: the client side of NTLM behind the four SSPI calls. Credentials
// and contexts are heap objects whose address is the handle's lower word.
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/secur32/ntlm.h"
#include "platform/sspi.h"
#include "platform/text.h"
#include "platform/timeapi.h"

using namespace win;
namespace ntlm = orvex::ntlm;

namespace {

// A handle carries its mark in dwUpper, so a credential handle passed where a context is expected,
// or a handle that was zeroed, is turned away before dwLower is used as a pointer.
constexpr std::uintptr_t kCredentialMark = 0x4E544C43;  // "CLTN"
constexpr std::uintptr_t kContextMark = 0x4E544C58;

struct Credentials {
  std::u16string user, domain, password;
};

struct Context {
  bool negotiated = false;
  bool done = false;
};

// `length` counts characters without a terminator: 5 means ten bytes of UTF-16 but five bytes of
// ANSI text. A null pointer gives an empty string whatever the length.
std::u16string Text(const unsigned char* text, ULONG length, bool unicode) {
  if (!text) return u"";
  if (unicode) return std::u16string(reinterpret_cast<const char16_t*>(text), length);
  return WideFromAnsi(std::string_view(reinterpret_cast<const char*>(text), length));
}

Credentials* CredentialsOf(const CredHandle* handle) {
  if (!handle || handle->dwUpper != kCredentialMark) return nullptr;
  return reinterpret_cast<Credentials*>(handle->dwLower);
}

Context* ContextOf(const CtxtHandle* handle) {
  if (!handle || handle->dwUpper != kContextMark) return nullptr;
  return reinterpret_cast<Context*>(handle->dwLower);
}

// The first token buffer wins. The mask drops the upper bits of BufferType, where SSPI puts flags
// such as SECBUFFER_READONLY, so a flagged token buffer still matches.
SecBuffer* TokenBuffer(SecBufferDesc* desc) {
  if (!desc || !desc->pBuffers) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i)
    if ((desc->pBuffers[i].BufferType & 0xFFFF) == SECBUFFER_TOKEN) return &desc->pBuffers[i];
  return nullptr;
}

// cbBuffer is the capacity on entry and the token's length on return. A buffer that is too small
// keeps its old cbBuffer and gets no partial token.
SECURITY_STATUS WriteToken(SecBufferDesc* output, const ntlm::Bytes& token) {
  SecBuffer* buffer = TokenBuffer(output);
  if (!buffer || !buffer->pvBuffer) return SEC_E_INVALID_TOKEN;
  if (buffer->cbBuffer < token.size()) return SEC_E_BUFFER_TOO_SMALL;
  std::memcpy(buffer->pvBuffer, token.data(), token.size());
  buffer->cbBuffer = static_cast<ULONG>(token.size());
  return SEC_E_OK;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SECURITY_STATUS AcquireCredentialsHandleA(
    SEC_CHAR*, SEC_CHAR* package, ULONG credential_use, void*, void* auth_data, SEC_GET_KEY_FN, void*,
    CredHandle* credential, TimeStamp* expiry) {
  if (!package || std::strcmp(package, "NTLM") != 0) return SEC_E_SECPKG_NOT_FOUND;
  if (!credential || !(credential_use & SECPKG_CRED_OUTBOUND)) return SEC_E_UNSUPPORTED_FUNCTION;
  // Without an identity there is no logged-on user to speak for here.
  if (!auth_data) return SEC_E_NO_CREDENTIALS;
  const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(auth_data);
  bool unicode = identity->Flags == SEC_WINNT_AUTH_IDENTITY_UNICODE;
  auto* c = new (std::nothrow) Credentials;
  if (!c) return SEC_E_INSUFFICIENT_MEMORY;
  c->user = Text(identity->User, identity->UserLength, unicode);
  c->domain = Text(identity->Domain, identity->DomainLength, unicode);
  c->password = Text(identity->Password, identity->PasswordLength, unicode);
  // From here the caller owns the object through the handle; FreeCredentialsHandle deletes it.
  credential->dwLower = reinterpret_cast<std::uintptr_t>(c);
  credential->dwUpper = kCredentialMark;
  if (expiry) *expiry = 0x7FFFFFFFFFFFFFFFll;
  return SEC_E_OK;
}

// A handshake takes two calls. The first has no context: it writes NEGOTIATE, creates the Context
// and returns SEC_I_CONTINUE_NEEDED. The second passes that context and the server's CHALLENGE,
// and writes AUTHENTICATE. The credentials must outlive both calls, since the password is read
// from them in the second.
__attribute__((visibility("default"))) SECURITY_STATUS InitializeSecurityContextA(
    CredHandle* credential, CtxtHandle* context, SEC_CHAR*, ULONG, ULONG, ULONG, SecBufferDesc* input, ULONG,
    CtxtHandle* new_context, SecBufferDesc* output, ULONG* attributes, TimeStamp* expiry) {
  Credentials* creds = CredentialsOf(credential);
  if (!creds) return SEC_E_INVALID_HANDLE;
  if (attributes) *attributes = 0;
  if (expiry) *expiry = 0x7FFFFFFFFFFFFFFFll;
  if (!context) {
    // The token is written before the Context is allocated, so a missing or short output buffer
    // leaves nothing to free.
    SECURITY_STATUS status = WriteToken(output, ntlm::NegotiateMessage());
    if (status != SEC_E_OK) return status;
    auto* c = new (std::nothrow) Context;
    if (!c) return SEC_E_INSUFFICIENT_MEMORY;
    c->negotiated = true;
    if (!new_context) {
      delete c;
      return SEC_E_INVALID_HANDLE;
    }
    new_context->dwLower = reinterpret_cast<std::uintptr_t>(c);
    new_context->dwUpper = kContextMark;
    return SEC_I_CONTINUE_NEEDED;
  }
  Context* c = ContextOf(context);
  // A finished context is refused, so one context answers one challenge.
  if (!c || !c->negotiated || c->done) return SEC_E_INVALID_HANDLE;
  SecBuffer* in = TokenBuffer(input);
  ntlm::Challenge challenge;
  if (!in || !ntlm::ParseChallenge(static_cast<const std::uint8_t*>(in->pvBuffer), in->cbBuffer, &challenge))
    return SEC_E_INVALID_TOKEN;
  std::uint8_t client_challenge[8];
  if (RAND_bytes(client_challenge, 8) != 1) return SEC_E_INTERNAL_ERROR;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The server's own time is preferred, so the response does not depend on the two machines'
  // clocks agreeing.
  std::uint64_t time = challenge.timestamp ? challenge.timestamp : FileTimeToU64(now);
  ntlm::V2Responses r = ntlm::ComputeV2(ntlm::NtOwfV2(creds->password, creds->user, creds->domain),
                                        challenge.server_challenge, client_challenge, time, challenge.target_info);
  // With the server's time in the target information the LM response is
  // left as zeros.
  if (challenge.timestamp) r.lm.assign(24, 0);
  SECURITY_STATUS status =
      WriteToken(output, ntlm::AuthenticateMessage(challenge, r, creds->domain, creds->user, u""));
  if (status != SEC_E_OK) return status;
  // Set after the token is written: when the output buffer was too small, the same context can be
  // tried again, with a new client challenge.
  c->done = true;
  // Both handles now name one Context, so only one of them may be passed to DeleteSecurityContext.
  if (new_context && new_context != context) *new_context = *context;
  return SEC_E_OK;
}

__attribute__((visibility("default"))) SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
  Credentials* c = CredentialsOf(credential);
  if (!c) return SEC_E_INVALID_HANDLE;
  delete c;
  // Clearing dwUpper removes the mark, so freeing through the same variable again returns
  // SEC_E_INVALID_HANDLE instead of deleting twice.
  credential->dwLower = credential->dwUpper = 0;
  return SEC_E_OK;
}

__attribute__((visibility("default"))) SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
  Context* c = ContextOf(context);
  if (!c) return SEC_E_INVALID_HANDLE;
  delete c;
  context->dwLower = context->dwUpper = 0;
  return SEC_E_OK;
}

}  // extern "C"
