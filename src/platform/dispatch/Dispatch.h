#pragma once
// Queues, groups, semaphores and timers: the system's one way to run work off the calling stack.
//
// Three backends stand behind this API:
//   - threads (production): an elastic worker pool per quality of service; a serial queue is a FIFO that
//     one worker drains at a time;
//   - the main queue, bound to the GLib main context (bindMainQueueToGLib) or to a manual loop that tests
//     and tools drain (bindMainQueueToManualLoop + runMainQueue*); posts made before any binding are kept;
//   - simulation (Simulation.h): every queue runs on the test thread in a fixed order against a virtual
//     clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/foundation/UniqueFunction.h"

namespace platform::dispatch {

using Task = UniqueFunction<void()>;

enum class QoS { Background, Utility, Default, UserInitiated };

// A duration or a point in time, in seconds.
using Seconds = double;

struct Deadline {
  enum class Kind { Monotonic, Wall };
  Kind kind = Kind::Monotonic;
  Seconds at = 0;  // clock::monotonicTime() or clock::wallTime() value
  static Deadline now();                     // monotonic now
  static Deadline in(Seconds delay);          // monotonic now + delay (negative delays mean now)
  static Deadline wallIn(Seconds delay);      // wall now + delay, follows changes of the wall clock
  static Deadline forever();
};

class QueueImpl;
class Group;

// A cheap, copyable handle on a queue. Queues live while a handle or pending work refers to them.
class Queue {
 public:
  static Queue serial(std::string label, QoS qos = QoS::Default);
  static Queue concurrent(std::string label, QoS qos = QoS::Default);
  // A serial queue whose work runs on the target queue (one after another, as part of the target's order).
  static Queue serialTargeting(std::string label, const Queue& target);
  static Queue main();
  static Queue global(QoS qos = QoS::Default);

  void async(Task task) const;
  // The task counts as a member of the group from now until it has run.
  void async(const Group& group, Task task) const;
  // Runs the task on this queue and waits for it; an exception the task throws reaches the caller.
  // Throws PreconditionFailure instead of deadlocking when the caller already runs on this queue, on a
  // queue that targets it, or on the queue it targets (sync onto the main queue from the main thread
  // included).
  void sync(Task task) const;
  template <class F>
  auto syncResult(F&& f) const -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      sync(Task(std::forward<F>(f)));
    } else {
      std::optional<R> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }
  void after(Deadline deadline, Task task) const;
  void after(Seconds delay, Task task) const { after(Deadline::in(delay), std::move(task)); }

  // Counted, as suspension always is: work waits until every suspend has been balanced by a resume
  // (resume without a matching suspend throws PreconditionFailure). A task already running finishes.
  // The global queues ignore both.
  void suspend() const;
  void resume() const;

  // True when the calling thread runs a task of this queue (or of a queue that targets it).
  bool isCurrent() const;
  const std::string& label() const;
  QoS qos() const;
  bool isMain() const;

  // The label of the queue the calling thread is running a task of, if any (on the main thread outside
  // any task: the main queue's, "main").
  static std::optional<std::string> currentLabel();
  // True on the thread that owns the main queue: the thread that bound it, before any binding the
  // process's initial thread, and while a Simulation exists the simulation's thread.
  static bool isMainThread();
  // True where main-queue work may run now: on the main thread, except inside the task of a sync that
  // runs on the caller's thread while it holds an idle serial queue (main-queue work could sync onto
  // that queue and never finish). Waits that keep the main queue running block plainly where it is
  // false, as they do on any other thread.
  static bool canRunMainQueue();

  bool operator==(const Queue& other) const { return impl_ == other.impl_; }
  bool valid() const { return impl_ != nullptr; }
  const std::shared_ptr<QueueImpl>& impl() const { return impl_; }
  explicit Queue(std::shared_ptr<QueueImpl> impl) : impl_(std::move(impl)) {}
  Queue() = default;

 private:
  std::shared_ptr<QueueImpl> impl_;
};

class Group {
 public:
  Group();
  void enter() const;
  void leave() const;  // throws PreconditionFailure when unbalanced
  // Waits until the group is empty; false when the deadline passed first.
  bool wait(Deadline deadline = Deadline::forever()) const;
  bool wait(Seconds timeout) const { return wait(Deadline::in(timeout)); }
  // Runs the task on the queue once the group is empty (at once when it already is).
  void notify(const Queue& queue, Task task) const;
  long count() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  void signal() const;
  // False when the deadline passed before a signal arrived.
  bool wait(Deadline deadline = Deadline::forever()) const;
  bool wait(Seconds timeout) const { return wait(Deadline::in(timeout)); }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A timer source: created suspended, started with resume(), cancelled for good with cancel(). A cancel
// that happens before a firing has run wins: the handler of a cancelled timer never runs. The handler
// never runs twice at once; firings that come while one is queued or running merge into it, and a
// repeating timer that fell behind skips the periods it missed. Suspension is counted (resume without
// a matching suspend throws PreconditionFailure); a firing due while suspended runs once on resume.
// Keep the handle: dropping the last one cancels the timer. Leeway is accepted and not used.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // repeatInterval empty or <= 0: fires once.
  static std::shared_ptr<Timer> make(Queue queue, Deadline first, std::optional<Seconds> repeatInterval,
                                     Seconds leeway, UniqueFunction<void()> handler);
  virtual ~Timer() = default;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  // Moves the next firing (and the period) of a timer that is not cancelled.
  virtual void reschedule(Deadline first, std::optional<Seconds> repeatInterval) = 0;
};

// Runs blocks and operations on a queue of its own, at most maxConcurrent at a time (maxConcurrent < 1:
// no limit), in the order they were added. Operations already added still run after the object is gone.
class OperationQueue {
 public:
  explicit OperationQueue(std::string name, int maxConcurrent = 1);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // An operation that finishes when it calls done (asynchronous work), or when done is dropped uncalled.
  void addAsyncOperation(UniqueFunction<void(UniqueFunction<void()> done)> start);
  void addOperation(Task block);
  void setSuspended(bool suspended);
  bool isSuspended() const;
  void cancelAllOperations();  // operations that have not started are dropped
  // Throws PreconditionFailure when called from one of its own operations (it would never return).
  void waitUntilAllOperationsAreFinished();
  std::size_t operationCount() const;
  const std::string& name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- main queue bindings --------------------------------------------------------------------------

// Binds the main queue to a GLib main context (nullptr: the default context). The calling thread
// becomes the main thread. Work posted before the binding runs once the context iterates.
void bindMainQueueToGLib(void* gmainContext = nullptr);
// Binds the main queue to a loop that the calling thread drains with runMainQueue*.
void bindMainQueueToManualLoop();
// Drains the main queue (and, under the GLib binding, iterates the context) on the main thread. These
// and drainMainQueue throw PreconditionFailure where Queue::canRunMainQueue() is false.
void runMainQueueFor(Seconds duration);
bool runMainQueueUntil(const std::function<bool()>& predicate, Seconds timeout);
// Runs what is queued on the main queue now, without waiting; answers how many tasks ran.
std::size_t drainMainQueue();

// ---- the crash reporter's view of queue names -------------------------------------------------------

// A fixed table of (thread id → label of the queue it currently runs), written by the threads that run
// queues and readable without locks or allocation from a signal handler. Each slot is a seqlock: its
// thread makes `sequence` odd while it rewrites `label`; read through threadLabelFor, which retries.
struct ThreadLabelEntry {
  std::int64_t tid;  // kernel thread id (gettid); 0 when the slot is free
  std::uint32_t sequence;
  char label[64];    // "" while the thread runs no queue
};
inline constexpr std::size_t kThreadLabelTableSize = 256;
const ThreadLabelEntry* threadLabelTable();
// Copies the label of thread tid into out (NUL-terminated); false when the thread runs no queue.
// Async-signal-safe.
bool threadLabelFor(std::int64_t tid, char* out, std::size_t size);

// Stops and joins the worker threads; for tools and tests that must end without detached workers.
void shutdownForTests();

}  // namespace platform::dispatch
