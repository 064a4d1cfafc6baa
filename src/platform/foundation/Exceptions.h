#pragma once
// The two kinds of exception the system throws: a named exception (name + reason) raised where an
// operation reports misuse to its caller, and a precondition failure where an argument check fails.
#include <stdexcept>
#include <string>

namespace platform {

class NamedException : public std::runtime_error {
 public:
  NamedException(std::string name, std::string reason);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string name_;
  std::string reason_;
};

// Thrown in every build type, so callers and tests see the same behaviour.
class PreconditionFailure : public std::logic_error {
 public:
  explicit PreconditionFailure(const std::string& message) : std::logic_error(message) {}
};

// Throws PreconditionFailure("Invalid parameter not satisfying: <expression>") when the condition fails.
#define PLATFORM_PRECONDITION(cond, text)                                        \
  do {                                                                           \
    if (!(cond)) throw ::platform::PreconditionFailure(text);                    \
  } while (0)
#define PLATFORM_PARAMETER_ASSERT(cond) \
  PLATFORM_PRECONDITION(cond, "Invalid parameter not satisfying: " #cond)

}  // namespace platform
