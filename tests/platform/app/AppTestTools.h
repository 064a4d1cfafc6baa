#pragma once
// Watching what the application shows the user, from inside the test process: the X bell as another X
// client hears it, and the alerts GTK puts up (read, then dismissed with a real Return key press).
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace apptest {

// Counts the bells rung on the test display from the moment it is made, through a connection of its own.
class BellCounter {
 public:
  BellCounter();
  ~BellCounter();
  BellCounter(const BellCounter&) = delete;
  BellCounter& operator=(const BellCounter&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The bells heard so far, after everything this process asked of the server has been done.
  int count();

 private:
  Display* display_ = nullptr;
  int eventBase_ = 0;
  int heard_ = 0;
};

struct SeenAlert {
  std::string messageText;
  std::string informativeText;
  std::string parentTitle;  // title of the window it was modal for; empty when none
};

// While it exists, every alert that shows up (a GtkMessageDialog) is read and dismissed: by pressing
// Return once it has the focus, or by answering it directly when the window manager never focuses it.
class AlertWatcher {
 public:
  AlertWatcher();
  ~AlertWatcher();
  AlertWatcher(const AlertWatcher&) = delete;
  AlertWatcher& operator=(const AlertWatcher&) = delete;

  const std::vector<SeenAlert>& seen() const { return seen_; }

 private:
  static int poll(void* self);

  unsigned source_ = 0;
  std::vector<SeenAlert> seen_;
};

}  // namespace apptest
