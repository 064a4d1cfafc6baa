#pragma once
// While it lives, no file of this process may grow, as on a full disk: a write past a file's end fails
// with EFBIG (SIGXFSZ is ignored, so the write fails instead of ending the process).
#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

class FullDisk {
 public:
  FullDisk() {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() { setrlimit(RLIMIT_FSIZE, &saved_); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace testsupport
