/*
 * Turns the installations service's register and token answers into records, and makes requests
 * and answers fit for logs. Both answer paths start in jsonObjectOfBody and read fields with
 * nonEmptyString. The token fields of either answer go through authTokenOfObject, which relies on
 * DZOInstallationsParseExpiresIn, and parsing stops at the first missing or malformed field. The
 * log helpers redact by key or header name, and the path helper percent-encodes one segment.
 */
#include "installations/DZOInstallationsServerResponse.h"

#include <charconv>

#include "installations/DZOInstallationsErrorUtil.h"
#include "platform/foundation/ValueJson.h"

using platform::Error;
using platform::Result;
using platform::Value;

namespace {

constexpr const char* kRedacted = "<redacted>";

// The answer's JSON object, bounded like every JSON the system reads.
Result<Value> jsonObjectOfBody(const Value::Data& body) {
  auto parsed = platform::parseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                    platform::JsonLimits{32, 1u << 20});
  // A parse failure carries the parser's error along; valid JSON that is not an object, such as an
  // array, gets the serialization error with no underlying one.
  if (!parsed.ok()) return DZOInstallationsErrorUtil::JSONSerializationError(parsed.error());
  if (!parsed->isDictionary()) return DZOInstallationsErrorUtil::JSONSerializationError(std::nullopt);
  return std::move(parsed).value();
}

// A non-empty string under the key, else nothing.
std::optional<std::string> nonEmptyString(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  // A value of another type counts as absent, so a numeric "expiresIn" of 3600 is reported as a
  // missing field rather than a malformed one.
  if (!value || !value->string() || value->string()->empty()) return std::nullopt;
  return *value->string();
}

// "token" and "expiresIn" of a token object; fieldPrefix names them in errors ("authToken." or "").
Result<DZOInstallationsStoredAuthToken> authTokenOfObject(const Value& object, std::string_view fieldPrefix,
                                                          double now) {
  auto token = nonEmptyString(object, "token");
  if (!token) {
    return DZOInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(std::string(fieldPrefix) + "token");
  }
  auto expiresInText = nonEmptyString(object, "expiresIn");
  if (!expiresInText) {
    return DZOInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(std::string(fieldPrefix) +
                                                                                   "expiresIn");
  }
  auto expiresIn = DZOInstallationsParseExpiresIn(*expiresInText);
  if (!expiresIn) {
    return DZOInstallationsErrorUtil::FIDRegistrationErrorWithMalformedResponseField(std::string(fieldPrefix) +
                                                                                     "expiresIn");
  }
  DZOInstallationsStoredAuthToken authToken;
  authToken.status = DZOInstallationsAuthTokenHasToken;
  authToken.token = std::move(token);
  // The lifetime is added to the caller's clock: with now 1000 and "3600s", expirationDate is
  // 4600.
  authToken.expirationDate = now + static_cast<double>(*expiresIn);
  return authToken;
}

// Replaces the value under either key at any depth, whatever its type, so the nested
// "authToken.token" is hidden too; every other value is searched recursively.
void redactTokens(Value& value) {
  if (auto* dict = value.dict()) {
    for (auto& [key, inner] : *dict) {
      if (key == "refreshToken" || key == "token") {
        inner = kRedacted;
      } else {
        redactTokens(inner);
      }
    }
  } else if (auto* array = value.array()) {
    for (auto& inner : *array) redactTokens(inner);
  }
}

bool isSecretHeader(std::string_view name) {
  using platform::http::equalsIgnoringCase;
  return equalsIgnoringCase(name, "X-Duzeva-Api-Key") || equalsIgnoringCase(name, "Authorization") ||
         equalsIgnoringCase(name, "x-duzeva-install-iid-migration-auth");
}

}  // namespace

std::optional<std::int64_t> DZOInstallationsParseExpiresIn(std::string_view text) {
  if (!text.empty() && text.back() == 's') text.remove_suffix(1);
  // Eighteen digits at most keep the result below 10^18, well inside int64, so the loop cannot
  // overflow. "3600s" gives 3600; a lone "s" ends up empty and is rejected.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

Result<DZOInstallationsItem> DZOInstallationsRegisteredInstallation(const DZOInstallationsItem& installation,
                                                                   const Value::Data& body, double now) {
  auto object = jsonObjectOfBody(body);
  if (!object.ok()) return object.error();
  auto refreshToken = nonEmptyString(*object, "refreshToken");
  // Fields are checked in this order, so an answer missing both tokens reports only refreshToken.
  if (!refreshToken) return DZOInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("refreshToken");
  const Value* authTokenObject = object->find("authToken");
  if (!authTokenObject || !authTokenObject->isDictionary()) {
    return DZOInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken");
  }
  auto authToken = authTokenOfObject(*authTokenObject, "authToken.", now);
  if (!authToken.ok()) return authToken.error();

  DZOInstallationsItem registered(installation.appID(), installation.dazozovaAppName());
  auto fid = nonEmptyString(*object, "fid");
  // An empty or non-string "fid" falls back to the FID of the request record.
  registered.dazozovaInstallationID = fid ? fid : installation.dazozovaInstallationID;
  registered.refreshToken = std::move(refreshToken);
  registered.authToken = std::move(authToken).value();
  registered.registrationStatus = DZOInstallationsStatusRegistered;
  return registered;
}

Result<DZOInstallationsStoredAuthToken> DZOInstallationsAuthTokenFromServerResponse(const Value::Data& body,
                                                                                   double now) {
  auto object = jsonObjectOfBody(body);
  if (!object.ok()) return object.error();
  return authTokenOfObject(*object, "", now);
}

std::string DZOInstallationsLoggableBody(const Value::Data& body) {
  // An empty body logs as nothing; one that fails to parse or to write back, for example five
  // bytes of plain text, logs as "<5 bytes>". Any JSON value is accepted here, not only objects.
  if (body.empty()) return "";
  auto parsed = platform::parseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                    platform::JsonLimits{32, 1u << 20});
  if (parsed.ok()) {
    redactTokens(*parsed);
    if (auto text = platform::writeJson(*parsed); text.ok()) return *text;
  }
  return "<" + std::to_string(body.size()) + " bytes>";
}

std::string DZOInstallationsLoggableHeaders(const platform::http::HttpHeaders& headers) {
  std::string text = "{";
  for (const auto& [name, value] : headers.fields()) {
    // A separator goes before every field but the first, so no fields yield "{}". Secret names are
    // compared ignoring case.
    if (text.size() > 1) text += ", ";
    text += name + ": " + (isSecretHeader(name) ? std::string(kRedacted) : value);
  }
  return text + "}";
}

std::string DZOInstallationsEscapedPathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Both consist of unreserved characters and would pass through unchanged, yet as a path segment
  // they mean the current or parent directory; a longer run such as "..." is left as is.
  if (segment == "." || segment == "..") {
    return segment.size() == 1 ? "%2E" : "%2E%2E";
  }
  std::string escaped;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      // The high then the low four bits index the hex digits: a space (0x20) becomes "%20" and "/"
      // (0x2F) becomes "%2F". An empty segment stays empty.
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    }
  }
  return escaped;
}
