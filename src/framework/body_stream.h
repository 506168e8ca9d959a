// The input stream behind streamed scheme answers (see BodyWriter in app.h).
#pragma once

#include <gio/gio.h>

#include <cstring>
#include <memory>
#include <utility>

#include "framework/app.h"

namespace fw::detail {

// A new stream (one reference, the caller's) and the writer that feeds it.
// The stream can be read asynchronously on any main context; a parked read
// is finished from the writer's thread through its task.
std::pair<GInputStream*, std::shared_ptr<BodyWriter>> make_body_stream();

}  // namespace fw::detail
