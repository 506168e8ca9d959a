// Saving downloads into the user's download folder under safe, unique names.
#pragma once

#include <string>
#include <variant>

#include "framework/app.h"
#include "framework/outcome.h"

namespace kestrune::save {

// `payload` is the raw request: a JSON value or the file's bytes.
fw::Outcome save_download(const fw::AppHandle& app, const std::variant<fw::Json, std::string>& payload,
                      const fw::Headers& headers);

}  // namespace kestrune::save
