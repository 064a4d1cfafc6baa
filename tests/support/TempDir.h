#pragma once
// A private temporary folder that is removed with everything in it when the object goes away.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const;

 private:
  std::string path_;
};

// The environment of a program run whose home and XDG folders all lie in the folder, so that it starts with
// nothing stored by an earlier run but what the test puts there.
std::vector<std::pair<std::string, std::string>> homeIn(const TempDir& dir);

}  // namespace testsupport
