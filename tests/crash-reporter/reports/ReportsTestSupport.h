/*
 * Reads and writes whole files as bytes, splits text into lines, counts log lines that contain a
 * text, and locates the shared fixture report folder.
 */
#pragma once
// Small helpers of the crash-report tests: files as text, log lines that name a text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace reports_test {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders and replaces any earlier contents.
inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A final newline gives no empty last line.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts matching lines, not occurrences.
inline int countContaining(const std::vector<std::string>& log, std::string_view text) {
  int count = 0;
  for (const auto& line : log) count += line.find(text) != std::string::npos;
  return count;
}

inline std::filesystem::path fixtureReport() {
  return std::filesystem::path(CRASH_REPORTS_FIXTURES) / "0123456789abcdef0123456789abcdef";
}

}  // namespace reports_test
