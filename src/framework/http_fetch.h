// One request at a time, waited for on the calling thread: meant for the
// blocking pool or a task of the async runtime, never for the main thread.
// Its callbacks run on the calling thread, inside `fetch`.
#pragma once

#include <functional>

#include "framework/http.h"

namespace fw::http {

struct Callbacks {
  // Called once the final head has arrived, before any of its body. False
  // stops the exchange (outcome Stopped) and nothing of the body is read.
  std::function<bool(const Head&)> on_head;
  // Takes the body piece by piece instead of `Result::body`. False stops.
  // The time it takes is not counted as the server's silence.
  std::function<bool(const char* data, std::size_t size)> on_data;
  // Asked about once a second while the exchange runs, also while the
  // server sends nothing. False stops the exchange (outcome Stopped) and
  // closes its connection.
  std::function<bool()> go_on;
};

// Sends one request and waits for its end. Never throws for network errors;
// they come back as Outcome::Failed. An exception thrown by a callback ends
// the exchange and is thrown on from here.
Result fetch(const Request& request, const Options& options, const Callbacks& callbacks = {});

}  // namespace fw::http
