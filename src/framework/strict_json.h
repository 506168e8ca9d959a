// A strict JSON reader for files and answers whose form we check ourselves:
// one JSON text, nothing after it, and a key given twice in one object is an
// error, because the two copies might be read differently by someone else.
// Where a format lets the later copy of a key win, the caller names those
// objects.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace fw::json {

// What did not read; what() is one line naming the fault and where it is.
class StrictError : public std::runtime_error {
 public:
  explicit StrictError(const std::string& text) : std::runtime_error(text) {}
};

// The path of an object inside the text, as a JSON pointer ("" for the top
// level, "/places" for the value of the top level's "places").
using LaterWins = std::function<bool(const std::string& pointer)>;

// Reads `text` as one JSON value. A key repeated in one object throws
// StrictError ("duplicate field `key`"), except inside
// objects for which `later_wins` answers true: there the later value
// replaces the earlier one. Numbers keep their written form's kind: '1'
// reads as an integer, '1.0' and '1e2' as floating point.
Json parse_strict(std::string_view text, const LaterWins& later_wins = {});

}  // namespace fw::json
