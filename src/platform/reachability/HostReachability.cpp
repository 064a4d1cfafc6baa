/*
 * Tracks whether one host is reachable and reports flags to a callback on the main queue. Each
 * HostMonitor owns a shared State; schedule registers it in a process-wide registry and calls
 * evaluate, which either posts the injected flags or asks GIO's network monitor, and GIO's
 * network-changed signal calls evaluate again. Answers travel as main-queue tasks holding only
 * weak references, and deliver drops any whose epoch no longer matches, so unschedule silences
 * them; setInjectedFlags re-evaluates every live registered state.
 */
#include "platform/reachability/HostReachability.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace platform::reachability {

namespace {

// The port only matters to GIO's route check; telemetry speaks HTTPS.
constexpr guint16 kProbePort = 443;

// Process-wide: the injected override and weak references to scheduled states, so setInjectedFlags
// can reach them without keeping them alive.
struct Registry {
  std::mutex mutex;
  std::optional<std::uint32_t> injected;
  std::vector<std::weak_ptr<HostMonitor::State>> watching;
};

Registry& registry() {
  static auto* shared = new Registry;
  return *shared;
}

}  // namespace

// GIO callbacks and queued deliveries hold this only weakly, so once the HostMonitor and any
// temporary locks let go, ~State unrefs the GIO objects.
struct HostMonitor::State : std::enable_shared_from_this<State> {
  std::string host;

  std::mutex mutex;  // guards everything below but the delivery pair
  Callback callback;
  bool scheduled = false;
  std::uint64_t epoch = 0;       // one per schedule(): answers of an earlier watch are not delivered
  std::uint64_t generation = 0;  // one per question: only the newest question's answer counts
  GNetworkMonitor* monitor = nullptr;
  GSocketConnectable* address = nullptr;
  gulong changedHandler = 0;
  GCancellable* cancellable = nullptr;

  std::mutex deliveryMutex;  // held while the callback runs
  std::atomic<std::thread::id> deliveringThread{};

  ~State() {
    if (cancellable) g_object_unref(cancellable);
    if (address) g_object_unref(address);
    if (monitor) g_object_unref(monitor);
  }

  void evaluate();
  void postLocked(std::uint32_t flags);
  void deliver(std::uint32_t flags, std::uint64_t epoch);
  void watchSystemLocked();
  void stopAskingLocked();
};

namespace {

struct Query {
  std::weak_ptr<HostMonitor::State> state;
  std::uint64_t generation;
};

void onReached(GObject* source, GAsyncResult* result, gpointer data) {
  // Owns the Query allocated in evaluate, so it is freed on every return path.
  std::unique_ptr<Query> query(static_cast<Query*>(data));
  GError* error = nullptr;
  const gboolean reachable = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  // A cancelled question was replaced or stopped; its answer is dropped without touching the
  // state.
  if (cancelled) return;
  auto state = query->state.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (!state->scheduled || state->generation != query->generation) return;  // a newer question is out
  state->postLocked(reachable ? kFlagReachable : 0);
}

void onNetworkChanged(GNetworkMonitor*, gboolean, gpointer data) {
  // The data is the heap weak_ptr passed at connect time; a monitor already gone is ignored.
  if (auto state = static_cast<std::weak_ptr<HostMonitor::State>*>(data)->lock()) state->evaluate();
}

void deleteWeakState(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<HostMonitor::State>*>(data); }

}  // namespace

void HostMonitor::State::watchSystemLocked() {
  if (monitor) return;
  monitor = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
  // A host may carry a port ("name:8443", "[::1]:8443"); the probe asks about the name alone.
  address = g_network_address_parse(host.c_str(), kProbePort, nullptr);
  // A host the parser rejects is still probed as a plain name with the default port.
  if (!address) address = g_network_address_new(host.c_str(), kProbePort);
  // deleteWeakState frees the weak_ptr when the handler is disconnected.
  changedHandler = g_signal_connect_data(monitor, "network-changed", G_CALLBACK(onNetworkChanged),
                                         new std::weak_ptr<State>(weak_from_this()), deleteWeakState, GConnectFlags(0));
}

void HostMonitor::State::stopAskingLocked() {
  if (cancellable) {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    cancellable = nullptr;
  }
}

void HostMonitor::State::evaluate() {
  // Read before taking mutex, so the registry lock and this lock are never held together.
  const std::optional<std::uint32_t> injected = injectedFlags();
  std::lock_guard lock(mutex);
  if (!scheduled) return;
  // Bumping generation before cancelling makes the old question's answer stale even if it has
  // already arrived.
  ++generation;
  stopAskingLocked();
  if (injected) {
    postLocked(*injected);
    return;
  }
  watchSystemLocked();
  cancellable = g_cancellable_new();
  g_network_monitor_can_reach_async(monitor, address, cancellable, onReached,
                                    new Query{weak_from_this(), generation});
}

void HostMonitor::State::postLocked(std::uint32_t flags) {
  // epoch is captured when the answer is posted; an unschedule and schedule in between change it,
  // and deliver then drops this answer.
  dispatch::Queue::main().async([weak = weak_from_this(), flags, epoch = epoch] {
    if (auto state = weak.lock()) state->deliver(flags, epoch);
  });
}

void HostMonitor::State::deliver(std::uint32_t flags, std::uint64_t answerEpoch) {
  // Held across the callback so unschedule can wait for a running call by taking this lock.
  std::lock_guard delivery(deliveryMutex);
  Callback call;
  {
    std::lock_guard lock(mutex);
    if (!scheduled || epoch != answerEpoch) return;
    // Copied so a setCallback during the call does not destroy the function that is running.
    call = callback;
  }
  if (!call) return;
  // Lets an unschedule made from inside this callback skip taking deliveryMutex, which this thread
  // already holds.
  deliveringThread = std::this_thread::get_id();
  call(flags);
  deliveringThread = std::thread::id();
}

std::unique_ptr<HostMonitor> HostMonitor::create(std::string host) {
  if (host.empty()) return nullptr;
  auto state = std::make_shared<State>();
  state->host = std::move(host);
  return std::unique_ptr<HostMonitor>(new HostMonitor(std::move(state)));
}

HostMonitor::HostMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

HostMonitor::~HostMonitor() {
  // The signal handler is disconnected only after watching has stopped, which also frees its
  // weak_ptr through deleteWeakState.
  unschedule();
  std::lock_guard lock(state_->mutex);
  if (state_->changedHandler) {
    g_signal_handler_disconnect(state_->monitor, state_->changedHandler);
    state_->changedHandler = 0;
  }
}

const std::string& HostMonitor::host() const { return state_->host; }

void HostMonitor::setCallback(Callback callback) {
  std::lock_guard lock(state_->mutex);
  state_->callback = std::move(callback);
}

bool HostMonitor::schedule() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->scheduled) return true;
    state_->scheduled = true;
    // A new epoch invalidates answers posted before an earlier unschedule.
    ++state_->epoch;
  }
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.watching.push_back(state_);
  }
  // The first answer comes from this call, without waiting for a network change.
  state_->evaluate();
  return true;
}

bool HostMonitor::unschedule() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->scheduled) return true;
    state_->scheduled = false;
    state_->stopAskingLocked();
  }
  // Wait for a callback running on another thread; from inside the callback, return at once.
  if (state_->deliveringThread.load() != std::this_thread::get_id()) {
    std::lock_guard delivery(state_->deliveryMutex);
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Also sweeps out entries whose state has already gone.
  std::erase_if(r.watching, [&](const std::weak_ptr<State>& w) {
    auto live = w.lock();
    return !live || live == state_;
  });
  return true;
}

bool HostMonitor::isScheduled() const {
  std::lock_guard lock(state_->mutex);
  return state_->scheduled;
}

void setInjectedFlags(std::optional<std::uint32_t> flags) {
  std::vector<std::shared_ptr<HostMonitor::State>> watching;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.injected = flags;
    for (const auto& weak : r.watching) {
      if (auto state = weak.lock()) watching.push_back(std::move(state));
    }
  }
  // Outside the registry lock, because evaluate takes it again through injectedFlags.
  for (const auto& state : watching) state->evaluate();
}

std::optional<std::uint32_t> injectedFlags() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.injected;
}

}  // namespace platform::reachability
