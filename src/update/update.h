// Signed self-updates: the pending update and the update commands.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::update {

struct PendingUpdate {
  std::mutex mu;
  std::optional<std::pair<std::string, std::string>> downloaded;  // version, file path
  std::atomic<bool> installing{false};
};

void fetch_in_background(const fw::AppHandle& app);
void install_pending(const fw::AppHandle& app);

fw::Outcome update_version(const fw::AppHandle& app);
fw::Outcome ready_update(const fw::AppHandle& app, PendingUpdate& pending);
fw::Outcome install_update(const fw::AppHandle& app, PendingUpdate& pending, const std::string& version);

}  // namespace kestrune::update
