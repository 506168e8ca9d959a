// The input stream behind streamed scheme answers (see BodyWriter in app.h).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "framework/app.h"

namespace fw::detail {

// How long a writer waits for room before it takes the reader for gone.
// A paused player keeps its reader open without reading; a pause for a
// phone call or a cup of tea must resume where it stopped, so the wait is
// long. Beyond it the reader is as good as gone: the player asks again with
// a range when it resumes, and a back end seldom keeps a connection that it
// cannot write to this long anyway. The cost of waiting is one thread and
// one back-end connection per stalled answer.
inline constexpr std::chrono::minutes kWriterPatience{5};

// Keeps the reader from running ahead of whoever it hands the bytes on to.
// Every `step` bytes read, `ask` is called on the reading thread with a
// callback to call (on that thread) once the consumer has taken every byte
// read so far; reads are held back while more than `window` bytes are read
// beyond the last point so confirmed.
struct Pacing {
  std::uint64_t window = 0;
  std::uint64_t step = 0;
  std::function<void(std::function<void()> taken)> ask;
};

// A new stream (one reference, the caller's) and the writer that feeds it.
// The stream can be read asynchronously on any main context; a parked read
// is finished from the writer's thread through its task. A reader that
// closes the stream, drops it or cancels a read is gone: the writer stops.
std::pair<GInputStream*, std::shared_ptr<BodyWriter>> make_body_stream(
    std::optional<Pacing> pacing = std::nullopt, std::chrono::milliseconds patience = kWriterPatience);

}  // namespace fw::detail
