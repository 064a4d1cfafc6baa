// Reads arbitrary bytes as each answer of the installations service, and as a body to be logged, and
// checks that whatever is accepted makes a record the rest of the system can rely on.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "installations/DZOInstallationsServerResponse.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Value::Data body(data, data + size);
  constexpr double kNow = 1'700'000'000;

  DZOInstallationsItem sent("1:100000000000:ios:a1b2c3d4e5f60718", "__DZOAPP_DEFAULT");
  sent.dazozovaInstallationID = "cAbCdEfGhIjKlMnOpQrStU";
  sent.registrationStatus = DZOInstallationsStatusUnregistered;
  sent.IIDDefaultToken = "legacy";
  auto registered = DZOInstallationsRegisteredInstallation(sent, body, kNow);
  if (registered.ok()) {
    check(registered->isValid().ok(), "a registered record is valid");
    check(registered->registrationStatus == DZOInstallationsStatusRegistered, "registered status");
    check(!registered->IIDDefaultToken, "the legacy token is not carried over");
    check(!registered->dazozovaInstallationID->empty(), "a FID");
    check(std::isfinite(*registered->authToken.expirationDate) && *registered->authToken.expirationDate >= kNow,
          "an expiration after now");
    // Whatever FID the service gives goes into later URLs as one path segment.
    const std::string segment = DZOInstallationsEscapedPathSegment(*registered->dazozovaInstallationID);
    check(segment.find('/') == std::string::npos && segment.find('?') == std::string::npos &&
              segment.find('#') == std::string::npos && segment != "." && segment != "..",
          "one path segment");
  }
  auto token = DZOInstallationsAuthTokenFromServerResponse(body, kNow);
  if (token.ok()) {
    check(token->status == DZOInstallationsAuthTokenHasToken && token->token && !token->token->empty(), "a token");
    check(std::isfinite(*token->expirationDate) && *token->expirationDate >= kNow, "an expiration after now");
  }
  (void)DZOInstallationsLoggableBody(body);
  (void)DZOInstallationsParseExpiresIn(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
