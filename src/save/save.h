// Saving downloads into the user's download folder under safe, unique names.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::save {

inline constexpr const char* kNoBytes = "The file's bytes did not arrive.";
inline constexpr const char* kUnknownFolder = "unknown path";
inline constexpr const char* kAllTaken = "Every name for this file is taken.";
inline constexpr const char* kFallbackName = "download";

// The command `save_download`. `payload` is the raw request: a JSON value
// or the file's bytes; the file's name comes percent-encoded in the header
// "x-file-name". Answers the saved file's path.
fw::Outcome save_download(const fw::AppHandle& app, const std::variant<fw::Json, std::string>& payload,
                          const fw::Headers& headers);

// "%XX" escapes to bytes; everything else, '+' included, stays. Invalid
// UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// A file name that is safe on every common file system: the last path
// component, without characters that some systems forbid, without blanks
// around it or dots at its end, not a reserved device name; never empty.
std::string safe_name(std::string_view name);

// A file-system failure: the error number (0 when it is none) and its text.
struct WriteError {
  int code;
  std::string text;
};

// Creates a new file in `folder` named `name`, or "stem (N).ext" for the
// first free N up to 999, writes `bytes` and syncs them to the disk. The
// path of the new file; a file that was not written completely is deleted.
std::variant<std::string, WriteError> write_new(const std::string& folder, const std::string& name,
                                                std::string_view bytes);

}  // namespace kestrune::save
