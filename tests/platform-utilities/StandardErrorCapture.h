#pragma once
// Sends file descriptor 2 into a pipe for the life of the object; lines() flushes the logger and
// answers what was written. A pipe, not a file, so that tests limiting file sizes still see the log.
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform-utilities/DUULogger.h"

class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  ~StandardErrorCapture() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last writer, which ends the reader
    ::close(saved_);
    reader_.join();
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Everything written so far, once the logger has written what it was given and the pipe is drained.
  std::vector<std::string> lines() const {
    DUULoggerFlush();
    std::string marker = "\x01end-of-capture-" + std::to_string(++markers_) + "\n";
    (void)!::write(STDERR_FILENO, marker.data(), marker.size());
    std::string text;
    for (int waited = 0; waited < 15000; ++waited) {  // 30 s at most: a safety net, not a timing rule
      {
        std::lock_guard lock(mutex_);
        if (auto at = text_.find(marker); at != std::string::npos) {
          text = text_.substr(0, at);
          text_.erase(at, marker.size());
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::string text_;
  mutable int markers_ = 0;
};
