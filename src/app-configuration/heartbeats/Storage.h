#pragma once
// Where the heartbeat store keeps its bytes. Failures carry no detail beyond the two storage errors.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"

namespace DazozovaCoreInternal {

inline constexpr const char* kStorageErrorDomain = "DazozovaCoreInternal.StorageError";
enum class StorageError : int { readError = 1, writeError = 2 };

inline platform::Error storageError(StorageError error) {
  return platform::Error(kStorageErrorDomain, static_cast<int>(error));
}
inline bool isStorageError(const platform::Error& error, StorageError which) {
  return error.is(kStorageErrorDomain, static_cast<int>(which));
}

class Storage {
 public:
  virtual ~Storage() = default;
  // The stored bytes; readError when there are none or they cannot be read.
  virtual platform::Result<std::string> read() = 0;
  // Replaces the stored bytes; nothing stores an empty record. writeError when that fails.
  virtual platform::Status write(const std::optional<std::string>& data) = 0;
  // The bytes read could not be understood: keep them for inspection instead of letting the next write
  // replace them.
  virtual void setAsideUnreadable(std::string_view reason) = 0;
};

}  // namespace DazozovaCoreInternal
