/*
 * Builds script programs for the interpreter tests from E trees and runs them. entity and
 * entityText walk the same tree with the same case split on the type: entity makes
 * MSRPBRuntimeEntity messages and entityText makes protobuf text. program wraps the entities in a
 * Program message and decodes its bytes again, and run executes that program in a given runtime or
 * a fresh one. show turns the resulting value into comparable text, and result combines run and
 * show. installFunction, rule and editingProgramText build editing programs only as text.
 */
#include "ScriptTestSupport.h"

#include <cstdio>

#include "measurement/script-runtime/MSRPText.h"

namespace script_test {

// Parameters become string entries in one array argument. A function with parameters "m" and "p"
// gets an Op "51" whose arguments are the name, the array of "m" and "p", and then each body
// statement in order.
E Function(std::string name, std::vector<std::string> parameters, std::vector<E> body) {
  E parameterList = Array();
  for (auto& parameter : parameters) {
    parameterList.arguments.push_back(S(parameter));
  }
  E function = Op("51", S(std::move(name)), parameterList);
  for (auto& statement : body) {
    function.arguments.push_back(std::move(statement));
  }
  return function;
}

E Undefined() { return Op("44"); }
E Null() { return Op("45"); }

// Type 0 writes no type field at all. Types other than 1, 2 and 3 fall to the default and store
// their text in field 2, so an Op keeps its name there. hasText and hasNumber default to true, so
// S("") still writes an empty string.
std::shared_ptr<MSRPBRuntimeEntity> entity(const E& description) {
  auto message = MSRPBRuntimeEntity::initWithMessageInfo();
  if (description.type != 0) {
    NANOMessageSetInt32(*message, 0, description.type);
  }
  switch (description.type) {
    case 1:
      if (description.hasText) {
        NANOMessageSetString(*message, 3, description.text);
      }
      break;
    case 2:
      if (description.hasNumber) {
        NANOMessageSetDouble(*message, 5, description.number);
      }
      break;
    case 3:
      NANOMessageSetBool(*message, 4, description.boolean);
      break;
    default:
      if (description.hasText) {
        NANOMessageSetString(*message, 2, description.text);
      }
      break;
  }
  // Arguments are converted depth first and set as one array in field 1, and only when there are
  // any, so a leaf entity has no field 1.
  if (!description.arguments.empty()) {
    std::vector<std::shared_ptr<MSRPBRuntimeEntity>> arguments;
    for (const auto& argument : description.arguments) {
      arguments.push_back(entity(argument));
    }
    NANOMessageSetArray(*message, 1, arguments);
  }
  return message;
}

// Mirrors entity field for field. S("a") gives `type: 1 string_value: "a"` and Op("45") gives
// `type: 4 opcode: "45"`, with each argument appended as a nested value block.
std::string entityText(const E& description) {
  std::string text;
  if (description.type != 0) text += "type: " + std::to_string(description.type);
  // Escapes only quotes and backslashes with a backslash, so a"b becomes "a\"b".
  auto quoted = [](const std::string& raw) {
    std::string out = "\"";
    for (char c : raw) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (description.type) {
    case 1:
      if (description.hasText) text += " string_value: " + quoted(description.text);
      break;
    case 2:
      if (description.hasNumber) {
        char number[64];
        // Seventeen significant digits are enough for any double to read back unchanged; for
        // example, 0.1 prints as 0.10000000000000001.
        std::snprintf(number, sizeof number, "%.17g", description.number);
        text += std::string(" number_value: ") + number;
      }
      break;
    case 3:
      text += description.boolean ? " boolean_value: true" : " boolean_value: false";
      break;
    default:
      if (description.hasText) text += " opcode: " + quoted(description.text);
      break;
  }
  for (const auto& argument : description.arguments) text += " value { " + entityText(argument) + " }";
  return text;
}

// Declares reg and assigns it what require returns for "internal.registerCallback". It then calls
// reg with 0, an Op "16" of rule and "cb", and rule itself.
E installFunction() {
  return Op("50", S("install"), Array(S("rule")), Declare("reg"),
            Assign("reg", Op("require", S("internal.registerCallback"))),
            Op("reg", N(0), Op("16", Var("rule"), S("cb")), Var("rule")));
}

// Key and value strings alternate in the Op "8" arguments. The callback is a function named "cb"
// that takes one parameter "e".
E rule(const std::string& type, double priority, std::vector<E> callbackBody) {
  return Op("8", S("type"), S(type), S("priority"), N(priority), S("cb"),
            Function("cb", {"e"}, std::move(callbackBody)));
}

// With two rules, the instructions block holding the install function is followed by one activity
// named "install" with two data blocks, closed by the final " } }".
std::string editingProgramText(const std::vector<E>& rules) {
  std::string text = "instructions { " + entityText(installFunction()) + " } activity_data { activities { name: "
                     "\"install\"";
  for (const auto& each : rules) text += " data { " + entityText(each) + " }";
  return text + " } }";
}

// The encoded bytes are decoded into a second message before it is returned, so every run goes
// through the decoder.
std::shared_ptr<MSRPBProgram> program(const std::vector<E>& statements) {
  auto message = MSRPBProgram::initWithMessageInfo();
  std::vector<std::shared_ptr<MSRPBRuntimeEntity>> instructions;
  for (const auto& statement : statements) {
    instructions.push_back(entity(statement));
  }
  NANOMessageSetArray(*message, 0, instructions);
  return MSRPBProgram::initWithBuffer(message->protoBuffer());
}

// When no runtime is given, the fresh one is stored in the outcome and the pointer is switched to
// it, so both cases then take the same path.
Outcome run(const std::vector<E>& statements, MSRPRuntime* runtime) {
  Outcome outcome;
  if (runtime == nullptr) {
    outcome.ownRuntime = std::make_shared<MSRPRuntime>();
    runtime = outcome.ownRuntime.get();
  }
  auto message = program(statements);
  outcome.value = runtime->executeProgramInstructions(*message, outcome.error);
  return outcome;
}

// The error from stringValue is ignored here. Numbers, booleans, undefined and null fall to the
// default and show their text, so 1.5 shows as 1.5. Arrays and maps recurse into their elements,
// and a Plain element shows as _.
std::string show(const MSRPValuePtr& value) {
  MSRPError error;
  switch (value->kind()) {
    case MSRPValueKind::Plain:
      return "_";
    case MSRPValueKind::String:
      return "\"" + MSRPUtf8(value->stringValue(error)) + "\"";
    case MSRPValueKind::Array: {
      std::string text = "[";
      const auto& elements = static_cast<const MSRPArrayValue&>(*value).elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        text += (i ? "," : "") + show(elements[i]);
      }
      return text + "]";
    }
    case MSRPValueKind::Map: {
      const auto& map = static_cast<const MSRPMapValue&>(*value);
      std::string text = "{";
      bool first = true;
      for (const auto& name : map.allPropertyNames()) {
        text += (first ? "" : ",") + MSRPUtf8(name) + ":" + show(map.valueForProperty(name));
        first = false;
      }
      return text + "}";
    }
    case MSRPValueKind::Function:
      return "function " + MSRPUtf8(value->stringValue(error));
    case MSRPValueKind::Control:
      return "control";
    case MSRPValueKind::Statement:
      return "statement";
    default:
      return MSRPUtf8(value->stringValue(error));
  }
}

// Gives text such as "error 9" when the run fails, and otherwise the shown value.
std::string result(const std::vector<E>& statements) {
  Outcome outcome = run(statements);
  return outcome.error ? "error " + std::to_string(outcome.error->code) : show(outcome.value);
}

} // namespace script_test
