/*
 * Wraps the tagged-JSON archive so that failures come back as errors in the DUUSecureCodingError
 * domain. Archiving turns the archiver's string into bytes; unarchiving views the bytes as text
 * and checks them against an allow-list. Every archive failure passes through translated, which
 * maps the archive's failure kinds onto this domain's codes and keeps the original as the
 * underlying error.
 */
#include "platform-utilities/DUUSecureCoding.h"

#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"

using platform::Error;
using platform::Result;
using platform::Value;

namespace {

constexpr const char* kArchivingFailureReason = "NSKeyedArchiver exception with name: %@, reason: %@, userInfo: %@";

// The name and reason fill the first two format slots; the third, the user info, is always given
// nullptr.
Error archivingError(std::string_view name, std::string_view reason, std::shared_ptr<const Error> underlying) {
  return Error(kDUUSecureCodingErrorDomain, kDUUSecureCodingErrorArchiving,
               {{platform::kLocalizedFailureReasonKey, platform::format(kArchivingFailureReason, name, reason, nullptr)}},
               std::move(underlying));
}

// Errors of the archive format in this component's domain; the original stays the underlying error.
Error translated(const Error& error) {
  auto underlying = std::make_shared<const Error>(error);
  // Encoding failures become code -1, corrupt archives 4864 and missing values 4865; any other
  // kind is returned unchanged.
  switch (platform::taggedJsonFailureKind(error)) {
    case platform::TaggedJsonFailure::Encoding: {
      auto name = error.userInfo.find(platform::kTaggedJsonExceptionNameKey);
      auto reason = error.userInfo.find(platform::kTaggedJsonExceptionReasonKey);
      // When the user info lacks a name or a reason, the fallbacks are
      // "NSInvalidArchiveOperationException" and the error's localized description.
      return archivingError(
          name != error.userInfo.end() ? name->second.stringValue() : "NSInvalidArchiveOperationException",
          reason != error.userInfo.end() ? reason->second.stringValue() : error.localizedDescription(),
          std::move(underlying));
    }
    case platform::TaggedJsonFailure::Corrupt:
      return Error(kDUUSecureCodingErrorDomain, kDUUSecureCodingErrorCorrupt,
                   {{platform::kLocalizedDescriptionKey, error.localizedDescription()}}, std::move(underlying));
    case platform::TaggedJsonFailure::ValueMissing:
      return Error(kDUUSecureCodingErrorDomain, kDUUSecureCodingErrorValueNotFound,
                   {{platform::kLocalizedDescriptionKey, error.localizedDescription()}}, std::move(underlying));
    case platform::TaggedJsonFailure::Other: break;
  }
  return error;  // an object's own reason for refusing its fields
}

std::string_view text(std::span<const std::uint8_t> data) {
  // Views the bytes as characters without copying them.
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

Result<DUUSecureCoding::Data> bytes(Result<std::string> archived) {
  if (!archived.ok()) return translated(archived.error());
  // Copies the archived string byte by byte into the data type.
  return DUUSecureCoding::Data(archived->begin(), archived->end());
}

}  // namespace

Result<platform::Unarchived> DUUSecureCoding::unarchivedObjectOfClasses(const platform::AllowedClasses& classes,
                                                                       std::span<const std::uint8_t> data) {
  auto root = platform::unarchive(text(data), classes);
  if (!root.ok()) return translated(root.error());
  return root;
}

Result<platform::Unarchived> DUUSecureCoding::unarchivedObjectOfClass(std::string_view className,
                                                                     std::span<const std::uint8_t> data) {
  // Builds a one-element allow-list that holds just this class name.
  return unarchivedObjectOfClasses(platform::AllowedClasses{std::string(className)}, data);
}

Result<DUUSecureCoding::Data> DUUSecureCoding::archivedDataWithRootObject(const platform::SecureCodable& object) {
  return bytes(platform::archive(object));
}

Result<DUUSecureCoding::Data> DUUSecureCoding::archivedDataWithRootObject(const Value& object) {
  return bytes(platform::archive(object));
}

Error DUUSecureCoding::archivingErrorWithException(const std::exception& exception) {
  // A named exception gives its own name and reason; any other exception gives "std::exception"
  // and its what() text. No underlying error is attached.
  const auto* named = dynamic_cast<const platform::NamedException*>(&exception);
  return archivingError(named ? std::string_view(named->name()) : std::string_view("std::exception"),
                        named ? std::string_view(named->reason()) : std::string_view(exception.what()), nullptr);
}

Error DUUSecureCoding::notOfClassError(std::string_view className) {
  // Uses the corrupt code 4864, so a root of the wrong class looks the same to callers as an
  // unreadable archive.
  return Error(kDUUSecureCodingErrorDomain, kDUUSecureCodingErrorCorrupt,
               {{platform::kLocalizedDescriptionKey,
                 platform::format("The archive's root is not an object of class %@", className)}});
}
