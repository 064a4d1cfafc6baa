/*
 * Reports facts about the running process from main's arguments, the C environment and /proc/self.
 * The launch arguments live in one lazily made, mutex-guarded record that setLaunchArguments fills
 * once and launchArguments copies out; every other query reads its source afresh on each call.
 */
#include "platform/process/ProcessInfo.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace platform::process {
namespace {

struct LaunchArguments {
  std::mutex mutex;
  bool set = false;
  std::vector<std::string> arguments;
};

LaunchArguments& launchState() {
  static auto* state = new LaunchArguments;
  return *state;
}

}  // namespace

bool setLaunchArguments(int argc, const char* const* argv) {
  auto& state = launchState();
  std::lock_guard lock(state.mutex);
  // set is marked even when argc is 0, so the first call wins whatever it passed.
  if (state.set) return false;
  state.set = true;
  // Stops at argc, at a null argv or at the first null entry, whichever comes first.
  for (int i = 0; i < argc && argv && argv[i]; ++i) state.arguments.emplace_back(argv[i]);
  return true;
}

std::vector<std::string> launchArguments() {
  auto& state = launchState();
  std::lock_guard lock(state.mutex);
  return state.arguments;
}

std::optional<std::string> environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first of duplicate names; entries without '=' were skipped above.
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

int processIdentifier() { return static_cast<int>(::getpid()); }

std::filesystem::path executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::string processName() {
  auto path = executablePath();
  // When the link can't be read, the first line of /proc/self/comm, the kernel's short name for
  // the process, is used instead.
  if (!path.empty()) return path.filename().string();
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<long> tracerPidOfStatus(std::string_view statusText) {
  constexpr std::string_view kField = "TracerPid:";
  std::size_t pos = 0;
  while (pos < statusText.size()) {
    auto end = statusText.find('\n', pos);
    if (end == std::string_view::npos) end = statusText.size();
    auto line = statusText.substr(pos, end - pos);
    if (line.substr(0, kField.size()) == kField) {
      std::string value(line.substr(kField.size()));
      char* parsedEnd = nullptr;
      // strtol skips the tab after the colon, so "TracerPid:\t0" gives 0; a value with no digits
      // gives nullopt.
      long pid = std::strtol(value.c_str(), &parsedEnd, 10);
      if (parsedEnd == value.c_str()) return std::nullopt;
      return pid;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool isDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::stringstream text;
  text << status.rdbuf();
  // An unreadable status file gives empty text, no field, and so false.
  auto tracer = tracerPidOfStatus(text.str());
  return tracer && *tracer != 0;
}

}  // namespace platform::process
