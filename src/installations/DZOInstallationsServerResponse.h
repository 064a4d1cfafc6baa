#pragma once
// What the installation identity takes from the installations service's answers, and what of its
// requests and answers may appear in a log line. Pure functions over bytes: the service parses with
// them, and so does the fuzz target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "installations/DZOInstallationsItem.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"
#include "platform/http/HttpMessage.h"

// "expiresIn": decimal digits of seconds, with an optional trailing "s". Empty for anything else (no
// digits, another unit, a sign, blanks, more than 18 digits).
std::optional<std::int64_t> DZOInstallationsParseExpiresIn(std::string_view text);

// A register answer as the record that the service now knows: the request record's app, the FID the
// service gives (else the one sent), the refresh token, the auth token expiring "expiresIn" seconds after
// now, status registered. The legacy token is not carried over.
platform::Result<DZOInstallationsItem> DZOInstallationsRegisteredInstallation(const DZOInstallationsItem& installation,
                                                                            const platform::Value::Data& body,
                                                                            double now);
// A generate-auth-token answer as a token (status "has token").
platform::Result<DZOInstallationsStoredAuthToken> DZOInstallationsAuthTokenFromServerResponse(
    const platform::Value::Data& body, double now);

// A body as a log line may show it: a JSON body with every token value ("refreshToken", "token") replaced
// by "<redacted>"; any other body by its length.
std::string DZOInstallationsLoggableBody(const platform::Value::Data& body);
// Header fields as a log line may show them: the API key, the authorization and the migration token
// replaced by "<redacted>".
std::string DZOInstallationsLoggableHeaders(const platform::http::HttpHeaders& headers);

// A server-given or configured identifier as one URL path segment: every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") percent-encoded, and "." and ".." encoded whole.
std::string DZOInstallationsEscapedPathSegment(std::string_view segment);
