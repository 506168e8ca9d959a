// The repeat groups of notifications shown again under one tag: a repeat
// with "again" replaces the tag's notification on screen and joins its
// group, and only the first call of a group that finishes reports the
// user's answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestrune::notify::repeats {

// The entry of one tag: its current notification.
struct Showing {
  std::optional<std::uint32_t> id;  // the service's id; absent until the first show returns
  std::uint64_t group = 0;          // the group of the tag's waiting calls

  bool operator==(const Showing&) const = default;
};

// What `take` hands back to the call.
struct Taken {
  std::optional<std::uint32_t> replace_id;  // the service id to replace in place
  std::optional<Showing> previous;          // the tag's entry before this call, for `undo`
  std::uint64_t group = 0;                  // this call's group
};

// The whole process's repeat state, guarded by `STATE`.
struct State {
  std::map<std::string, Showing> showing;  // tag -> its current notification
  std::set<std::uint64_t> answered;        // groups whose answer has been taken
};

// The state, built on first use; the caller holds `STATE` while it reads it.
State& state();
extern std::mutex STATE;

// Records a call for `tag`: joins the group on screen when `again` and its
// id is known, else starts a new group.
Taken take(const std::string& tag, bool again);
// The tag's notification was shown under `id`, unless a later call took the
// tag meanwhile.
void shown_as(const std::string& tag, std::uint64_t group, std::uint32_t id);
// Puts back the tag's entry from before a call whose show failed.
void undo(const std::string& tag, const Taken& taken);
// True for the first call of `group` that finishes.
bool finish(const std::string& tag, std::uint64_t group);

}  // namespace kestrune::notify::repeats
