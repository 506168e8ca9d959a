/*
 * Keeps each tag's current notification and the set of groups already answered, all under one
 * mutex. A call first takes the tag, which joins the group on screen or starts a new one. Once
 * shown, it records the service id, or it puts the old entry back if the show failed. On its
 * answer it calls finish, so only the first finisher of a group reports.
 */
#include "notify/repeats.h"

#include <atomic>

namespace kestrune::notify::repeats {

std::mutex STATE;

namespace {
// Group numbers are never reused.
std::atomic<std::uint64_t> NEXT_GROUP{1};
}  // namespace

State& state() {
  // Leaked on purpose: waiting calls may still finish while the process ends.
  static State* s = new State();
  return *s;
}

Taken take(const std::string& tag, bool again) {
  std::lock_guard lock(STATE);
  auto& showing = state().showing;
  Taken t;
  auto it = showing.find(tag);
  if (it != showing.end()) t.previous = it->second;
  if (again && t.previous && t.previous->id) {
    t.replace_id = t.previous->id;
    t.group = t.previous->group;
  } else {
    // A new group starts when again is false, when the tag has no entry, or when the tag's first
    // show has not yet returned an id.
    t.group = NEXT_GROUP.fetch_add(1);
  }
  showing[tag] = Showing{t.replace_id, t.group};
  return t;
}

void shown_as(const std::string& tag, std::uint64_t group, std::uint32_t id) {
  std::lock_guard lock(STATE);
  auto& showing = state().showing;
  auto it = showing.find(tag);
  // The group check keeps a slow earlier show from writing its id over an entry that a later call
  // has already taken.
  if (it != showing.end() && it->second.group == group) it->second.id = id;
}

void undo(const std::string& tag, const Taken& taken) {
  std::lock_guard lock(STATE);
  auto& showing = state().showing;
  auto it = showing.find(tag);
  if (it == showing.end() || it->second.group != taken.group) return;
  if (taken.previous)
    it->second = *taken.previous;
  else
    showing.erase(it);
}

bool finish(const std::string& tag, std::uint64_t group) {
  std::lock_guard lock(STATE);
  auto& s = state();
  if (!s.answered.insert(group).second) return false;
  auto it = s.showing.find(tag);
  if (it != s.showing.end() && it->second.group == group) s.showing.erase(it);
  return true;
}

}  // namespace kestrune::notify::repeats
