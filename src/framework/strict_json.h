// A strict JSON reader for files and answers whose form we check ourselves:
// one JSON text, nothing after it, and a key given twice in one object is an
// error, because the two copies might be read differently by someone else.
// Where a format lets the later copy of a key win, the caller names those
// objects.
//
// Both readers here take time and memory in proportion to the text and
// refuse nesting deeper than kMaxDepth: the texts we read nest a few levels,
// and a deep one is either broken or made to exhaust the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace fw::json {

// Arrays and objects open at once, at most. Our own files and answers nest
// three or four levels; 512 leaves ample room for any honest text and keeps
// the reader's own stack of open values small.
inline constexpr std::size_t kMaxDepth = 512;

// What did not read; what() is one line naming the fault and where it is.
class StrictError : public std::runtime_error {
 public:
  explicit StrictError(const std::string& text) : std::runtime_error(text) {}
};

// The path of an object inside the text, as a JSON pointer ("" for the top
// level, "/places" for the value of the top level's "places"). The reader
// builds these texts only when a caller gives this function, and asks it once
// per object; keep it cheap (look at the start and the last component).
using LaterWins = std::function<bool(const std::string& pointer)>;

// Reads `text` as one JSON value. A key repeated in one object throws
// StrictError ("duplicate field `key`"), except inside
// objects for which `later_wins` answers true: there the later value
// replaces the earlier one. Numbers keep their written form's kind: '1'
// reads as an integer, '1.0' and '1e2' as floating point. A text that starts
// with a byte-order mark is not JSON here (RFC 8259 forbids adding one),
// and nesting deeper than kMaxDepth throws StrictError.
Json parse_strict(std::string_view text, const LaterWins& later_wins = {});

// Reads `text` as one JSON value the way a plain JSON reader does (a
// repeated key's later value wins, a leading byte-order mark is skipped),
// except that nesting deeper than kMaxDepth throws StrictError. For texts
// from our own pages, whose form the caller checks afterwards.
Json parse_bounded(std::string_view text);

}  // namespace fw::json
