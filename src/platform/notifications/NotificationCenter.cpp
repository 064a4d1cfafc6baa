/*
 * Keeps a list of observer registrations and hands each posted notification to those whose name
 * and object filters match. post copies the matches under the center's lock and calls them after
 * releasing it, directly or through their queue. removeObserver takes a registration out of the
 * list, then Registration::remove waits for its calls on other threads. A thread-local stack of
 * registrations calling back on this thread lets a callback remove its own observer without
 * waiting on itself.
 */
#include "platform/notifications/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>

#include "platform/foundation/Exceptions.h"

namespace platform::notifications {

struct NotificationCenter::Registration {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  const void* object = nullptr;
  dispatch::Queue queue;

  std::mutex mutex;
  std::condition_variable idle;
  Callback callback;  // released on removal once no call runs
  bool removed = false;
  int running = 0;

  // An unset name or a null object matches anything; the object filter compares addresses only.
  bool matches(const Notification& notification) const {
    return (!name || *name == notification.name) && (!object || object == notification.object.get());
  }

  void deliver(const Notification& notification);
  void remove();
};

namespace {

// The registrations whose callbacks run on this thread now, innermost last.
thread_local std::vector<const NotificationCenter::Registration*> deliveringHere;

}  // namespace

void NotificationCenter::Registration::deliver(const Notification& notification) {
  {
    std::lock_guard lock(mutex);
    // Checked and counted under the same lock that remove sets removed under, so no call starts
    // once remove has begun waiting.
    if (removed) return;
    ++running;
  }
  deliveringHere.push_back(this);
  // Runs on return and when the callback throws, so the stack and the running count stay balanced
  // either way.
  struct Finish {
    Registration& registration;
    ~Finish() {
      deliveringHere.pop_back();
      std::lock_guard lock(registration.mutex);
      --registration.running;
      registration.idle.notify_all();
    }
  } finish{*this};
  callback(notification);
}

void NotificationCenter::Registration::remove() {
  // Destroyed at the end of the function, after the lock is released, so whatever the callback
  // captured is torn down without holding mutex.
  Callback released;
  {
    std::unique_lock lock(mutex);
    removed = true;
    // Calls on this thread cannot end while it waits: a callback removing its own observer gives
    // mine 1 and running 1, so the wait ends at once; a second call on another thread makes
    // running 2 and the wait lasts until that call finishes.
    int mine = static_cast<int>(std::count(deliveringHere.begin(), deliveringHere.end(), this));
    idle.wait(lock, [&] { return running == mine; });
    // What the callback holds goes now, unless it is the one running on this thread.
    if (running == 0) released = std::move(callback);
  }
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;
  return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::optional<std::string> name, const void* object,
                                              Callback callback, dispatch::Queue queue) {
  PLATFORM_PRECONDITION(callback != nullptr, "An observer needs a callback");
  auto registration = std::make_shared<Registration>();
  registration->name = std::move(name);
  registration->object = object;
  registration->queue = std::move(queue);
  registration->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  registration->id = nextId_++;
  registrations_.push_back(registration);
  return ObserverToken{registration->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto& r) { return r->id == token.id; });
    if (it == registrations_.end()) return;
    registration = std::move(*it);
    registrations_.erase(it);
  }
  // Outside the center's lock, because remove may wait for a callback that itself posts or adds
  // observers, which takes mutex_.
  registration->remove();
}

void NotificationCenter::post(const Notification& notification) {
  // Matches are copied under the lock and called after it is released, so callbacks can add,
  // remove and post; an observer added meanwhile is not in this snapshot.
  std::vector<std::shared_ptr<Registration>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& registration : registrations_) {
      if (registration->matches(notification)) receivers.push_back(registration);
    }
  }
  std::shared_ptr<const Notification> queued;
  for (const auto& registration : receivers) {
    if (!registration->queue.valid()) {
      registration->deliver(notification);
      continue;
    }
    // One heap copy, made only when some receiver is queued, is shared by every queued call; the
    // lambda's shared_ptr keeps the registration alive until it runs, and deliver then skips it if
    // it was removed.
    if (!queued) queued = std::make_shared<const Notification>(notification);
    registration->queue.async([registration, queued] { registration->deliver(*queued); });
  }
}

void NotificationCenter::post(std::string name, std::shared_ptr<void> object, Value::Dict userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform::notifications
