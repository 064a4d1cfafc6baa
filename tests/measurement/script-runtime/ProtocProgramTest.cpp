// A program encoded by protoc from its text form (an encoder independent of ours) loads and runs.
#include "ScriptTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace script_test;

// Writes the text form to a temporary file, runs protoc with --encode through the shell using the
// file as its input, and collects protoc's output as the binary message. It answers an empty
// string if popen fails.
std::string protocEncode(const std::string& text) {
  // mkstemp needs the template to end in six X characters and writes the real name into this
  // writable array.
  char path[] = "/tmp/script-program-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Only the file name is needed, so the descriptor is closed and the file is reopened by path.
  close(fd);
  {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed before
    // protoc reads the file.
    std::ofstream(path) << text;
  }
  // PROTOC_EXECUTABLE and MIRROR_PROTO_DIR must expand to string literals, since they are joined
  // with the others at compile time.
  std::string command = PROTOC_EXECUTABLE " --encode=measurement_mirror.Program -I " MIRROR_PROTO_DIR
                        " measurement_mirror.proto < ";
  command += path;
  std::string bytes;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      bytes.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0);
  }
  // Removes the temporary file whether or not protoc succeeded.
  std::remove(path);
  return bytes;
}

TEST(ScriptProtocProgram, ProgramEncodedByProtocRuns) {
  // function add(a, b) { return a + b }  add(40, 2)
  const std::string text = R"(
    instructions {
      type: 4 opcode: "50"
      value { type: 1 string_value: "add" }
      value { type: 4 opcode: "7" value { type: 1 string_value: "a" } value { type: 1 string_value: "b" } }
      value { type: 4 opcode: "36"
              value { type: 4 opcode: "0"
                      value { type: 4 opcode: "15" value { type: 1 string_value: "a" } }
                      value { type: 4 opcode: "15" value { type: 1 string_value: "b" } } } }
    }
    instructions { type: 4 opcode: "add" value { type: 2 number_value: 40 } value { type: 2 number_value: 2 } }
  )";
  std::string bytes = protocEncode(text);
  // An empty result means protoc produced nothing, so there is no program to parse.
  ASSERT_FALSE(bytes.empty());
  auto program = MSRPBProgram::initWithBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(program);
  MSRPRuntime runtime;
  MSRPError error;
  // Running the instructions defines add and then calls it, so the last value is 40 + 2 = 42.
  MSRPValuePtr value = runtime.executeProgramInstructions(*program, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(show(value), "42");
}

} // namespace
