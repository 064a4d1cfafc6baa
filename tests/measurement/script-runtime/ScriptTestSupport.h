// Programs for the interpreter's tests, built as real program messages: a statement tree is written with the
// helpers below, turned into MSRPBRuntimeEntity messages through the message accessors, encoded, decoded
// again and run in a fresh runtime.
#pragma once

#include "measurement/messages/MSRPBMessages.h"
#include "measurement/script-runtime/MSRPArrayValue.h"
#include "measurement/script-runtime/MSRPRuntime.h"

#include <memory>
#include <string>
#include <vector>

namespace script_test {

struct E {
  int type = 0;  // 1 string, 2 number, 3 boolean, 4 statement; anything else is written as it stands
  std::string text;  // string literal or function name
  bool hasText = true;
  double number = 0;
  bool hasNumber = true;
  bool boolean = false;
  std::vector<E> arguments;
};

inline E typed(int type, std::string text = "") {
  E e;
  e.type = type;
  e.text = std::move(text);
  return e;
}
inline E S(std::string text) { return typed(1, std::move(text)); }
inline E N(double number) { E e = typed(2); e.number = number; return e; }
inline E B(bool value) { E e = typed(3); e.boolean = value; return e; }
template <class... A>
E Op(std::string name, A... arguments) {
  E e = typed(4, std::move(name));
  e.arguments = {arguments...};
  return e;
}
inline E Var(std::string name) { return Op("15", S(std::move(name))); }
inline E Declare(std::string name) { return Op("41", S(std::move(name))); }
inline E Assign(std::string name, E value) { return Op("3", S(std::move(name)), std::move(value)); }
template <class... A>
E Array(A... elements) { return Op("7", elements...); }
template <class... A>
E List(A... statements) { return Op("46", statements...); }
template <class... A>
E Method(E receiver, std::string name, A... arguments) {
  return Op("2", std::move(receiver), S(std::move(name)), Array(arguments...));
}
// A function expression with parameters and body statements.
E Function(std::string name, std::vector<std::string> parameters, std::vector<E> body);
E Undefined();
E Null();

std::shared_ptr<MSRPBRuntimeEntity> entity(const E& description);
// The program's bytes as encoded by our message model.
std::shared_ptr<MSRPBProgram> program(const std::vector<E>& statements);
// The fields of one RuntimeEntity in protobuf text form (the mirror schema), for protoc --encode.
std::string entityText(const E& description);

// Editing programs: "install"(rule) registers a rule map {type, priority, cb} through
// "internal.registerCallback"; editingProgramText is one Program (the install function and one activity
// that installs each rule) in protobuf text form.
E installFunction();
E rule(const std::string& type, double priority, std::vector<E> callbackBody);
std::string editingProgramText(const std::vector<E>& rules);

struct Outcome {
  // The runtime empties its containers when it goes away, so a fresh one lives as long as its outcome.
  std::shared_ptr<MSRPRuntime> ownRuntime;
  MSRPValuePtr value;
  MSRPError error;
  int64_t code() const { return error ? error->code : 0; }
};

// Runs the statements in `runtime` (a fresh one when none) after an encode and decode round trip.
Outcome run(const std::vector<E>& statements, MSRPRuntime* runtime = nullptr);
// The script-visible form of a value for comparisons: strings quoted, arrays with holes as "_",
// maps with their properties in order, functions as "function <name>".
std::string show(const MSRPValuePtr& value);
// Runs and shows the last value, or "error <code>".
std::string result(const std::vector<E>& statements);

} // namespace script_test
