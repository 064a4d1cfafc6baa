#pragma once
// Running the second process of the user-defaults tests (defaults_child) and reading what it left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "platform/foundation/TaggedJson.h"
#include "support/ChildProcess.h"

namespace defaultstest {

using platform::Value;
using platform::fromTaggedJson;
namespace files = platform::files;
namespace fs = std::filesystem;

inline testsupport::ProcessResult runChild(std::vector<std::string> args) {
  args.insert(args.begin(), DEFAULTS_CHILD);
  return testsupport::runProcess(args);
}

// What a second process reads from the suite's file.
inline Value dumpInChild(const std::string& suite) {
  auto result = runChild({suite, "dump"});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  auto value = fromTaggedJson(result.out);
  EXPECT_TRUE(value.ok()) << result.out;
  return value.valueOr(Value());
}

inline Value fileContent(const fs::path& path) {
  auto text = files::readFile(path);
  if (!text) return Value();
  auto value = fromTaggedJson(*text);
  EXPECT_TRUE(value.ok()) << *text;
  return value.valueOr(Value());
}

}  // namespace defaultstest
