/*
 * Builds, prints and compares Error values; description nests the underlying error's own
 * description, so a chain of errors prints recursively.
 */
#include "platform/foundation/Error.h"

namespace platform {

Error Error::withDescription(std::string domain, std::int64_t code, std::string description) {
  Value::Dict info;
  info[kLocalizedDescriptionKey] = Value(std::move(description));
  return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const {
  auto it = userInfo.find(kLocalizedDescriptionKey);
  if (it != userInfo.end() && it->second.isString()) return *it->second.string();
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
  Value::Dict info = userInfo;
  // The underlying error goes into a copy of the user info as its printed text under the
  // underlying-error key, replacing any entry already there; userInfo itself is left as it is.
  if (underlying) info[kUnderlyingErrorKey] = Value(underlying->description());
  if (!info.empty()) {
    out += " UserInfo={";
    bool first = true;
    for (const auto& [k, v] : info) {
      if (!first) out += ", ";
      first = false;
      out += k + "=" + v.description();
    }
    out += "}";
  }
  return out;
}

bool Error::operator==(const Error& other) const {
  if (domain != other.domain || code != other.code || !(Value(userInfo) == Value(other.userInfo))) return false;
  // When either side has no underlying error, the two are equal only if both have none.
  if (!underlying || !other.underlying) return underlying == other.underlying;
  return *underlying == *other.underlying;
}

}  // namespace platform
