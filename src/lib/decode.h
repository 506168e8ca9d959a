// Reading a page call's named arguments. Pure functions over the payload, so
// that every rule and every rejection text can be checked without a display.
//
// A payload is a JSON value (normally an object whose keys are the argument
// names) or the raw bytes of the request body. The rules:
// - a required key must be present with a value of its type; absent or null
//   fails;
// - an optional key that is absent or null is not given; any other value
//   must have its type;
// - a payload that is not an object has no keys at all;
// - a raw-bytes payload fails every key;
// - keys nobody asks for are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "notify/notify.h"

namespace kestrune::decode {

using Payload = std::variant<fw::Json, std::string>;
using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// The call cannot go ahead; what() is the whole text the page receives.
class Rejection : public std::runtime_error {
 public:
  explicit Rejection(const std::string& text) : std::runtime_error(text) {}
};

// The named arguments of one call of `command`, over a payload that must
// outlive it. Each reader throws a Rejection with the framework's text
// ("invalid args `key` for command `name`: " and the reason) when its key
// does not decode.
class Args {
 public:
  Args(std::string command, const Payload& payload) : command_(std::move(command)), payload_(payload) {}

  bool boolean(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  Colour colour(std::string_view key) const;
  std::vector<notify::NotificationAction> actions(std::string_view key) const;

  std::optional<bool> optional_boolean(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;

 private:
  // The key's value; nothing when it is absent (or the payload is not an
  // object). Throws for a raw-bytes payload.
  const fw::Json* find(std::string_view key) const;
  const fw::Json& required(std::string_view key) const;
  const fw::Json* optional(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;
  template <class T, class Read>
  T read(std::string_view key, const fw::Json& value, Read reader) const;

  std::string command_;
  const Payload& payload_;
};

// How a JSON value is named in a type-mismatch reason: `null`,
// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const fw::Json& value);

}  // namespace kestrune::decode
