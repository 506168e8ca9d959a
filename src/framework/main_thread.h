// Handing work to the main thread, for parts of the framework that need no
// more of its internals than that.
#pragma once

#include <functional>

namespace fw::detail {

// Posts `fn` to the main loop; always queued, never run inline.
void post_main(std::function<void()> fn);

}  // namespace fw::detail
