// What a command carried out in the background gives back: its JSON value,
// or one error text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"

namespace fw {

struct Outcome {
  std::optional<Json> value;  // set on success (JSON null for "nothing")
  std::optional<std::string> error;

  static Outcome ok(Json v = nullptr) { return Outcome{std::move(v), std::nullopt}; }
  static Outcome fail(std::string e) { return Outcome{std::nullopt, std::move(e)}; }
};

}  // namespace fw
