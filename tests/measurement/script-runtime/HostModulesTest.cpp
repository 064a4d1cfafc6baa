// The modules the engine lends programs: settings by key, app facts, log lines into the monitor (through
// the logger's sink), and how "require" creates each module once.
#include "ScriptTestSupport.h"

#include "measurement/script-runtime/MSRPHostModules.h"

#include <gtest/gtest.h>

namespace {

using namespace script_test;

// One call received by the logger's sink.
struct LoggedLine {
  int64_t level;
  int64_t code;
  std::string message;
  std::vector<std::string> contexts;
};

class HostModules : public ::testing::Test {
 protected:
  HostModules() {
    // Every sink call is recorded in `lines`, which the tests clear before each case.
    auto logger = std::make_shared<MSRPixieLogger>(
        [this](int64_t level, int64_t code, const std::string& message, const std::vector<std::string>& contexts) {
          lines.push_back({level, code, message, contexts});
        });
    runtime.setModuleCreator([logger] { return std::make_shared<MSRPMessageLogger>(logger); }, u"internal.logger");
    runtime.setModuleCreator(
        [this] {
          ++remoteConfigCreations;
          // The lookup answers "setting" only for the key "known" and nothing for any other key.
          return std::make_shared<MSRPKeyValueStore>(u"internal.remoteConfig", [](const std::string& key) {
            return key == "known" ? std::optional<std::string>("setting") : std::nullopt;
          });
        },
        u"internal.remoteConfig");
    runtime.setModuleCreator(
        [] {
          // The provider always answers the same two-entry dictionary.
          return std::make_shared<MSRPObjectProvider>(u"internal.appMetadata", [] {
            return std::optional<platform::Value>(platform::Value::dictionary({{"platform", "linux"}, {"v", 3}}));
          });
        },
        u"internal.appMetadata");
  }

  // Declares `name` holding the module, then runs the statements.
  std::string runWith(const std::string& name, const std::string& module, std::vector<E> statements) {
    statements.insert(statements.begin(), {Declare(name), Assign(name, Op("require", S(module)))});
    // The runtime is shared by every call in a test, so the instruction count is reset before each
    // run.
    runtime.resetInstructionCount();
    Outcome outcome = run(statements, &runtime);
    // Results read as "error" plus the code, or as the shown value, so one string can express
    // either outcome.
    return outcome.error ? "error " + std::to_string(outcome.error->code) : show(outcome.value);
  }

  MSRPRuntime runtime;
  std::vector<LoggedLine> lines;
  int remoteConfigCreations = 0;
};

TEST_F(HostModules, LogLevelsFlagsAndContexts) {
  E logger = Var("logger");
  E silent = Op("16", logger, S("silent"));
  E unmonitored = Op("16", logger, S("unmonitored"));
  struct Case {
    const char* name;
    E call;
    int64_t level;
    std::vector<std::string> contexts;
  };
  std::vector<Case> cases = {
      {"one argument is a notice", Method(logger, "log", S("m")), 6, {}},
      {"verbose", Method(logger, "log", N(2), S("m")), 8, {}},
      {"debug", Method(logger, "log", N(3.7), S("m")), 7, {}},
      {"warning", Method(logger, "log", N(5), S("m")), 4, {}},
      {"silent warning", Method(silent, "log", N(5), S("m")), 5, {}},
      {"unmonitored warning", Method(unmonitored, "log", N(5), S("m")), 3, {}},
      {"error", Method(logger, "log", N(6), S("m")), 1, {}},
      {"silent error", Method(silent, "log", N(6), S("m")), 2, {}},
      {"unmonitored error", Method(unmonitored, "log", N(6), S("m")), 0, {}},
      {"calling silent answers itself", Method(Method(logger, "silent"), "log", N(6), S("m")), 2, {}},
      {"unknown level is a notice", Method(logger, "log", N(1e300), S("m")), 6, {}},
      {"at most three contexts", Method(logger, "log", N(4), S("m"), S("a"), N(2), B(true), S("d")), 6,
       {"a", "2", "true"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_EQ(runWith("logger", "internal.logger", {c.call}), "undefined") << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    // Every line is expected to carry the same code regardless of level.
    EXPECT_EQ(lines[0].code, 24005) << c.name;
    EXPECT_EQ(lines[0].message, "m") << c.name;
    EXPECT_EQ(lines[0].contexts, c.contexts) << c.name;
  }
  lines.clear();
  // A log call without arguments fails before reaching the sink, and calling the logger itself
  // answers undefined, so `lines` stays empty.
  EXPECT_EQ(runWith("logger", "internal.logger", {Method(logger, "log")}), "error 9");
  EXPECT_EQ(runWith("logger", "internal.logger", {Op("logger", S("m"))}), "undefined");
  EXPECT_TRUE(lines.empty());
}

TEST_F(HostModules, RemoteConfigAndAppMetadata) {
  E config = Var("config");
  EXPECT_EQ(runWith("config", "internal.remoteConfig", {Method(config, "getValue", S("known"), N(1))}),
            "\"setting\"");
  // An unknown key answers the default given as the second argument.
  EXPECT_EQ(runWith("config", "internal.remoteConfig", {Method(config, "getValue", S("unknown"), N(7))}), "7");
  EXPECT_EQ(runWith("config", "internal.remoteConfig", {Method(config, "getValue", S("known"))}), "error 9");
  // Calling the metadata module as a function answers the provider's dictionary, whatever
  // arguments are passed.
  EXPECT_EQ(runWith("meta", "internal.appMetadata", {Op("meta", N(1), N(2))}), "{platform:\"linux\",v:3}");
}

TEST_F(HostModules, RequireCreatesEachModuleOnce) {
  E first = Op("require", S("internal.remoteConfig"));
  E second = Op("require", S("internal.remoteConfig"));
  // Both requires answer the same object, so they compare equal and the creator counter shows a
  // single creation.
  EXPECT_EQ(show(run({Op("20", first, second)}, &runtime).value), "true");
  EXPECT_EQ(remoteConfigCreations, 1);
  Outcome unknown = run({Op("require", S("internal.nothing"))}, &runtime);
  // An unknown module name is not an error: require simply answers undefined.
  EXPECT_FALSE(unknown.error);
  EXPECT_EQ(show(unknown.value), "undefined");
}

}  // namespace
