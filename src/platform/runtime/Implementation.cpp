/*
 * Builds the PreconditionFailure messages thrown when a send's signature or receiver type does not
 * match an implementation, naming types in demangled form so the message reads like source code.
 */
#include "platform/runtime/Implementation.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/foundation/Exceptions.h"
#include "platform/runtime/Class.h"

namespace platform::runtime {
namespace {

std::string readableTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A failed demangle (nonzero status or a null buffer) falls back to the raw type name; the text
  // is copied into the string before the buffer is freed.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

std::string Implementation::signatureName() const { return readableTypeName(signature_); }

void Implementation::throwSignatureMismatch(const std::type_info& asked) const {
  throw PreconditionFailure("The implementation has the signature " + signatureName() + ", not " +
                            readableTypeName(asked));
}

namespace detail {

void throwReceiverMismatch(const Object& receiver, const std::type_info& expected) {
  throw PreconditionFailure("The receiver, an instance of " + receiver.getClass().name() + " (" +
                            readableTypeName(typeid(receiver)) + "), is not a " + readableTypeName(expected));
}

}  // namespace detail
}  // namespace platform::runtime
