// Hostile JSON against the readers: time and peak memory of one read.
//
//   json_bench strict DEPTH          parse_strict of DEPTH nested arrays
//   json_bench strict-objects DEPTH  parse_strict of DEPTH nested objects
//   json_bench strict-wide BYTES     parse_strict of one array of BYTES
//                                    holding 511-deep arrays side by side,
//                                    the worst that reads within the limit
//   json_bench widgets DEPTH         the widget file's read form, DEPTH nested
//                                    arrays inside a place
//   json_bench widgets-file PATH     the widget file read from disk as at
//                                    start-up (size, kind and form checks)
//   json_bench bounded DEPTH         parse_bounded (the bridge's reader)
//   json_bench library DEPTH         the JSON library's own reader, which
//                                    the bridge used before, for comparison
//
// Prints one line: what was read, the outcome, the time and the process's
// peak resident memory. Run it under /usr/bin/time -v for the same figures
// from outside.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/strict_json.h"
#include "widgets/widgets.h"

namespace {

std::string nested(std::size_t depth, bool objects) {
  std::string s;
  s.reserve(depth * (objects ? 6 : 2));
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  if (objects) s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

long peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s strict|strict-objects|strict-wide|widgets|bounded|library DEPTH | widgets-file PATH\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::string text;
  if (mode != "widgets-file") {
    std::size_t depth = std::strtoull(argv[2], nullptr, 10);
    if (mode == "strict-wide") {
      const std::string one = nested(fw::json::kMaxDepth - 1, false);
      text = "[" + one;
      while (text.size() + one.size() + 2 <= depth) text += "," + one;
      text += "]";
    } else {
      text = nested(depth, mode == "strict-objects");
    }
    if (mode == "widgets") text = "{\"places\": {\"focus\": " + text + "}}";
  }
  const long before_kib = peak_kib();
  std::string outcome;
  auto start = std::chrono::steady_clock::now();
  try {
    if (mode == "strict" || mode == "strict-objects" || mode == "strict-wide") {
      outcome = fw::json::parse_strict(text).is_structured() ? "read" : "read, not nested";
    } else if (mode == "bounded") {
      outcome = fw::json::parse_bounded(text).is_structured() ? "read" : "read, not nested";
    } else if (mode == "library") {
      fw::Json value = fw::Json::parse(text);
      outcome = value.is_array() ? "read" : "read, not an array";
    } else if (mode == "widgets") {
      outcome = kestrune::widgets::from_text(text) ? "read" : "counts as empty";
    } else if (mode == "widgets-file") {
      auto saved = kestrune::widgets::read_saved(argv[2]);
      outcome = saved == kestrune::widgets::Saved{} ? "counts as empty" : "read";
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    outcome = std::string("refused: ") + e.what();
  }
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s (%zu bytes): %s; %.1f ms; peak RSS %.1f MiB (%.1f MiB before the read)\n", mode.c_str(), argv[2],
              text.size(), outcome.c_str(), took, peak_kib() / 1024.0, before_kib / 1024.0);
  return 0;
}
