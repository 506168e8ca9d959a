/*
 * Holds the process-wide recorder pointer, null until a benchmark installs one.
 */
#include "framework/milestones.h"

namespace fw::milestones {

namespace detail {
std::atomic<Recorder> recorder{nullptr};
}

void set_recorder(Recorder r) { detail::recorder.store(r, std::memory_order_relaxed); }

}  // namespace fw::milestones
