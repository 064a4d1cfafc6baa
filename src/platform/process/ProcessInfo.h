#pragma once
// Facts about this process: the launch arguments, the environment, its identity and whether a debugger
// traces it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// Keeps main's arguments for the components that read launch switches; GApplication is only handed
// argv[0]. The first call wins; later calls change nothing and answer false.
bool setLaunchArguments(int argc, const char* const* argv);
// argv[0] included; empty until setLaunchArguments.
std::vector<std::string> launchArguments();

// Empty when the variable is not set; a variable set to "" answers "".
std::optional<std::string> environmentValue(std::string_view name);
std::map<std::string, std::string> environment();

int processIdentifier();
// The file name of the running executable.
std::string processName();
std::filesystem::path executablePath();

// True while a tracer (a debugger) is attached to this process.
bool isDebuggerAttached();
// The TracerPid field of a /proc/<pid>/status text; empty when there is none.
std::optional<long> tracerPidOfStatus(std::string_view statusText);

}  // namespace platform::process
