// The actions and stream callbacks of every name, and the dispatch of hot-key presses to them.
#include "KeyboardShortcuts/Registry.h"

#include <map>
#include <memory>
#include <vector>

namespace KeyboardShortcuts {
namespace {

using ActionList = std::vector<std::shared_ptr<const Action>>;
using ActionTable = std::map<Name, ActionList>;
using StreamTable = std::map<Name, std::map<std::string, std::shared_ptr<const Action>>>;

// The action tables keep a list per name, so actions add up. The stream tables keep one callback
// per stream id. `paused` only silences dispatch: registrations stay as they are.
struct Tables {
  ActionTable keyDown, keyUp;
  StreamTable streamKeyDown, streamKeyUp;
  bool paused = false;
};

// Created on first use and never deleted, so the tables stay valid even for calls made during
// static destruction.
Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

ActionTable& actions(EventType type) { return type == EventType::keyDown ? tables().keyDown : tables().keyUp; }
StreamTable& streams(EventType type) {
  return type == EventType::keyDown ? tables().streamKeyDown : tables().streamKeyUp;
}

template <class Table>
void collectShortcuts(const Table& table, std::set<Shortcut>& out) {
  for (const auto& [name, entries] : table) {
    if (auto shortcut = getShortcut(name)) out.insert(*shortcut);
  }
}

// Registering happens only when the name already stores a shortcut. Adding the same action twice
// makes it run twice on each press.
void addAction(EventType type, const Name& name, Action action) {
  actions(type)[name].push_back(std::make_shared<const Action>(std::move(action)));
  if (auto shortcut = getShortcut(name)) registerIfNeeded(*shortcut);
}

// Matching compares each name's stored shortcut, read at press time, with the pressed one. Every
// name that stores it runs, its actions before its stream callbacks. While paused, the press is
// dropped.
void dispatch(const Shortcut& pressed, EventType type) {
  if (tables().paused) return;
  // Snapshots: an action may add actions or remove them all while this press is being handled.
  const ActionTable actionSnapshot = actions(type);
  for (const auto& [name, list] : actionSnapshot) {
    if (getShortcut(name) != pressed) continue;
    for (const auto& action : list) (*action)();
  }
  const StreamTable streamSnapshot = streams(type);
  for (const auto& [name, callbacks] : streamSnapshot) {
    if (getShortcut(name) != pressed) continue;
    for (const auto& [id, callback] : callbacks) (*callback)();
  }
}

}  // namespace

void onKeyDown(const Name& name, Action action) { addAction(EventType::keyDown, name, std::move(action)); }
void onKeyUp(const Name& name, Action action) { addAction(EventType::keyUp, name, std::move(action)); }

std::set<Shortcut> handlerShortcuts() {
  std::set<Shortcut> out;
  collectShortcuts(tables().keyDown, out);
  collectShortcuts(tables().keyUp, out);
  return out;
}

std::set<Shortcut> streamHandlerShortcuts() {
  std::set<Shortcut> out;
  collectShortcuts(tables().streamKeyDown, out);
  collectShortcuts(tables().streamKeyUp, out);
  return out;
}

// Unregisters only the shortcuts that no stream callback's name also stores, and leaves the stream
// tables untouched, so streams keep receiving presses.
void removeAllHandlers() {
  const std::set<Shortcut> withActions = handlerShortcuts();
  const std::set<Shortcut> withStreams = streamHandlerShortcuts();
  for (const Shortcut& shortcut : withActions) {
    if (!withStreams.count(shortcut)) unregisterShortcut(shortcut);
  }
  tables().keyDown.clear();
  tables().keyUp.clear();
}

void dispatchKeyDown(const Shortcut& pressed) { dispatch(pressed, EventType::keyDown); }
void dispatchKeyUp(const Shortcut& pressed) { dispatch(pressed, EventType::keyUp); }

bool isPaused() { return tables().paused; }
void setPaused(bool paused) { tables().paused = paused; }

namespace detail {

// A second callback under the same stream id replaces the first rather than adding to it.
void addStreamHandler(EventType type, const Name& name, const std::string& streamId, Action action) {
  streams(type)[name][streamId] = std::make_shared<const Action>(std::move(action));
}

void removeStreamHandler(EventType type, const Name& name, const std::string& streamId) {
  StreamTable& table = streams(type);
  auto it = table.find(name);
  if (it == table.end()) return;
  it->second.erase(streamId);
  // Erasing the name's entry once its last callback is gone makes hasStreamTable() false for it
  // again.
  if (it->second.empty()) table.erase(it);
}

std::size_t streamHandlerCount(EventType type, const Name& name) {
  const StreamTable& table = streams(type);
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second.size();
}

bool hasStreamTable(EventType type, const Name& name) { return streams(type).count(name) > 0; }

std::size_t actionCount(EventType type, const Name& name) {
  const ActionTable& table = actions(type);
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second.size();
}

// Looks in all four tables, comparing names by ==. A name with no stored shortcut never matches.
bool isHeldByAnotherListenedName(const Shortcut& shortcut, const Name& except) {
  auto holds = [&](const auto& table) {
    for (const auto& [name, entries] : table) {
      if (!(name == except) && getShortcut(name) == shortcut) return true;
    }
    return false;
  };
  const Tables& t = tables();
  return holds(t.keyDown) || holds(t.keyUp) || holds(t.streamKeyDown) || holds(t.streamKeyUp);
}

// Recomputes both sets from the stored shortcuts of every name with entries, so it is correct only
// once the caller's own entry is already removed.
void unregisterIfUnused(const Shortcut& shortcut) {
  if (!handlerShortcuts().count(shortcut) && !streamHandlerShortcuts().count(shortcut)) unregisterShortcut(shortcut);
}

}  // namespace detail
}  // namespace KeyboardShortcuts
