#pragma once
// Secure archiving with errors instead of exceptions: objects and values go into the tagged-JSON archive
// and come back only as the classes the caller allows, every nested element checked too.
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "platform/foundation/Result.h"
#include "platform/foundation/TaggedJson.h"

inline constexpr const char* kDUUSecureCodingErrorDomain = "DUUSecureCodingError";
enum DUUSecureCodingErrorCode : std::int64_t {
  kDUUSecureCodingErrorArchiving = -1,       // the object could not be archived
  kDUUSecureCodingErrorCorrupt = 4864,       // unreadable archive, or a class outside the allow-list
  kDUUSecureCodingErrorValueNotFound = 4865, // the archive lacks a value the object needs
};

class DUUSecureCoding {
 public:
  using Data = platform::Value::Data;

  static platform::Result<platform::Unarchived> unarchivedObjectOfClasses(const platform::AllowedClasses& classes,
                                                                          std::span<const std::uint8_t> data);
  static platform::Result<platform::Unarchived> unarchivedObjectOfClass(std::string_view className,
                                                                        std::span<const std::uint8_t> data);
  // The root as an object of the class, decoded as T.
  template <class T>
  static platform::Result<std::shared_ptr<T>> unarchivedObjectOfClass(std::string_view className,
                                                                      std::span<const std::uint8_t> data) {
    auto root = unarchivedObjectOfClass(className, data);
    if (!root.ok()) return root.error();
    auto* object = std::get_if<std::shared_ptr<platform::SecureCodable>>(&*root);
    std::shared_ptr<T> typed = object ? std::dynamic_pointer_cast<T>(*object) : nullptr;
    if (!typed) return notOfClassError(className);
    return typed;
  }

  static platform::Result<Data> archivedDataWithRootObject(const platform::SecureCodable& object);
  static platform::Result<Data> archivedDataWithRootObject(const platform::Value& object);

  // An exception thrown while archiving, as an error of the archiving kind.
  static platform::Error archivingErrorWithException(const std::exception& exception);

 private:
  static platform::Error notOfClassError(std::string_view className);
};
