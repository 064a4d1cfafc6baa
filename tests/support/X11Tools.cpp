/*
 * Drives X windows by running xdotool, xwininfo, xprop and ImageMagick as child processes and
 * parsing their text output. Most calls go through tool, which sets a 30-second limit and prints
 * the tool's stderr when it fails. findWindow and differingPixels call runProcess directly because
 * some non-zero exits there are expected. Waits use waitUntil, so the idle hook keeps running in
 * between.
 */
#include "support/X11Tools.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Wait.h"

namespace testsupport::x11 {
namespace {

// Returns the result even on failure; callers decide what exit status counts as success.
ProcessResult tool(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeoutSeconds = 30;
  auto result = runProcess(argv, options);
  if (!result.exitedWith(0) && !result.err.empty()) std::fprintf(stderr, "%s: %s", argv[0].c_str(), result.err.c_str());
  return result;
}

}  // namespace

std::optional<WindowId> findWindow(const WindowQuery& query) {
  std::vector<std::string> argv = {"xdotool", "search", "--all"};
  if (query.mapped) argv.push_back("--onlyvisible");
  if (query.pid) argv.insert(argv.end(), {"--pid", std::to_string(*query.pid)});
  if (!query.name.empty()) argv.insert(argv.end(), {"--name", query.name});
  if (!query.windowClass.empty()) argv.insert(argv.end(), {"--class", query.windowClass});
  // With no criteria the search uses the regular expression "." on the title, which matches any
  // window with a non-empty title.
  if (!query.pid && query.name.empty() && query.windowClass.empty()) argv.insert(argv.end(), {"--name", "."});
  ProcessOptions options;
  options.timeoutSeconds = 30;
  const auto result = runProcess(argv, options);  // exit status 1 only means "nothing yet"
  std::istringstream lines(result.out);
  WindowId id;
  // xdotool prints one id per line; only the first is used, and empty output gives no value.
  if (lines >> id) return id;
  return std::nullopt;
}

std::optional<WindowId> waitForWindow(const WindowQuery& query, double timeoutSeconds) {
  std::optional<WindowId> found;
  waitUntil([&] { return (found = findWindow(query)).has_value(); }, timeoutSeconds);
  return found;
}

std::string windowName(WindowId window) {
  auto result = tool({"xdotool", "getwindowname", std::to_string(window)});
  // Removes the single newline the tool ends its output with.
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

std::string mapState(WindowId window) {
  const auto info = tool({"xwininfo", "-id", std::to_string(window)});
  const auto at = info.out.find("Map State: ");
  // 11 is the length of "Map State: ". When no newline follows, the length wraps to a huge value
  // and substr takes the rest of the text.
  return at == std::string::npos ? "" : info.out.substr(at + 11, info.out.find('\n', at) - at - 11);
}

bool managedByWindowManager(WindowId window) {
  const auto state = tool({"xprop", "-id", std::to_string(window), "WM_STATE"}).out;
  // Withdrawn, or output without WM_STATE, counts as unmanaged.
  return state.find("window state: Normal") != std::string::npos ||
         state.find("window state: Iconic") != std::string::npos;
}

bool unmap(WindowId window) { return tool({"xdotool", "windowunmap", std::to_string(window)}).exitedWith(0); }

std::optional<WindowGeometry> windowGeometry(WindowId window) {
  const auto result = tool({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)});
  if (!result.exitedWith(0)) return std::nullopt;
  WindowGeometry geometry;
  std::istringstream lines(result.out);
  std::string line;
  // The --shell output is KEY=VALUE lines, so "WIDTH=640" sets width to 640. Keys that are missing
  // leave their field at 0.
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") geometry.x = value;
    if (key == "Y") geometry.y = value;
    if (key == "WIDTH") geometry.width = value;
    if (key == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

bool screenshot(WindowId window, const std::string& pngPath) {
  // Counts as success only if import exits with 0 and the file starts with the PNG signature.
  return tool({"import", "-window", std::to_string(window), "png:" + pngPath}).exitedWith(0) && isPng(pngPath);
}

std::optional<ImageFacts> imageFacts(const std::string& path) {
  const auto result = tool({"identify", "-format", "%w %h %k", path});
  ImageFacts facts;
  std::istringstream fields(result.out);
  // The format prints width, height and distinct-colour count separated by spaces; a failed tool
  // run or missing fields give no value.
  if (!result.exitedWith(0) || !(fields >> facts.width >> facts.height >> facts.colours)) return std::nullopt;
  return facts;
}

bool isPng(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[8] = {};
  file.read(magic, sizeof magic);
  // Compares the first eight bytes with the PNG signature; a shorter or unreadable file leaves the
  // stream failed and gives false.
  return file && std::string(magic, 8) == "\x89PNG\r\n\x1a\n";
}

std::optional<long> differingPixels(const std::string& a, const std::string& b) {
  // compare prints the count on stderr and exits with 0 (same) or 1 (different); 2 is an error.
  const auto result = runProcess({"compare", "-metric", "AE", a, b, "null:"});
  // No exit code, or an exit above 1, means the images could not be compared.
  if (!result.exitCode || *result.exitCode > 1) return std::nullopt;
  return std::atol(result.err.c_str());
}

bool activate(WindowId window) {
  return tool({"xdotool", "windowactivate", "--sync", std::to_string(window)}).exitedWith(0);
}

bool pressKeys(const std::string& keys) {
  return tool({"xdotool", "key", "--clearmodifiers", keys}).exitedWith(0);
}

bool typeText(const std::string& text) {
  return tool({"xdotool", "type", "--clearmodifiers", "--delay", "20", text}).exitedWith(0);
}

bool click(WindowId window, int x, int y, int button) {
  // A move with --sync waits until the pointer has moved, which it never does when it is there already:
  // it first goes one pixel aside.
  const std::string id = std::to_string(window);
  // One xdotool run chains three commands: a move to x+1, a synced move to (x, y), then the click
  // of the given button.
  return tool({"xdotool", "mousemove", "--window", id, std::to_string(x + 1), std::to_string(y), "mousemove", "--sync",
               "--window", id, std::to_string(x), std::to_string(y), "click", std::to_string(button)})
      .exitedWith(0);
}

}  // namespace testsupport::x11
