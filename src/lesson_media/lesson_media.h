// Lesson audio and images: the `lessonmedia` scheme over a local store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/app.h"

namespace kestrune::lesson_media {

struct Disk {
  std::mutex mu;
  std::uint64_t generation = 0;
};

struct LessonMediaState {
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::mutex locks_mu;
  std::mutex too_large_mu;
  std::set<std::string> too_large;
  std::atomic<std::uint32_t> store_counter{49};

  static std::shared_ptr<LessonMediaState> make_default() { return std::make_shared<LessonMediaState>(); }
};

// The scheme handler: one task per request, answered exactly once.
void answer_request(fw::AppHandle app, fw::SchemeRequest request, fw::Responder responder);

std::uint64_t lesson_media_bytes(const fw::AppHandle& app);
void drop_lesson_media(const fw::AppHandle& app);

}  // namespace kestrune::lesson_media
