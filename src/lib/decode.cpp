/*
 * Turns a call's payload into typed arguments. Each public Args reader first finds its key, either
 * required or optional, and then hands the value to one of the private readers. On a bad value
 * those readers throw a Mismatch that carries only the reason. Args::read catches it and rethrows
 * it as a Rejection that names the key and the command, so the readers never need the call's
 * context. describe names the offending value inside every type-mismatch reason.
 */
#include "lib/decode.h"

#include <limits>

namespace kestrune::decode {

namespace {

// The reader of one type could not take a value; the text is the reason.
struct Mismatch {
  std::string reason;
};

// Builds the framework's wording: a string where a boolean is wanted gives "invalid type: string
// \"x\", expected a boolean".
[[noreturn]] void mismatch(const fw::Json& value, std::string_view expected) {
  throw Mismatch{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kText = "a string";
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
// Also the wording for a colour array of the wrong length. A single channel's own failure uses
// kChannel instead.
constexpr std::string_view kColour = "an array of three integers from 0 to 255";
constexpr std::string_view kChannel = "an integer from 0 to 255";
constexpr std::string_view kActions = "a list of notification actions";
// A button's reasons are the ones the page's own bridge library gives for a
// record type, so that the page sees one wording for them.
constexpr std::string_view kAction = "struct NotificationAction";
constexpr std::string_view kActionTooShort = "struct NotificationAction with 2 elements";
constexpr std::string_view kActionTooLong = "fewer elements in array";

bool read_boolean(const fw::Json& v) {
  if (!v.is_boolean()) mismatch(v, kBoolean);
  return v.get<bool>();
}

std::string read_text(const fw::Json& v) {
  if (!v.is_string()) mismatch(v, kText);
  return v.get<std::string>();
}

// An integer in [0, max]; a negative or too large integer is a wrong value,
// anything else (a fraction included) a wrong type.
std::uint64_t read_unsigned(const fw::Json& v, std::uint64_t max, std::string_view expected) {
  if (!v.is_number_integer()) mismatch(v, expected);  // fractions included
  // A value stored as unsigned skips the signed read, so one above the int64 range is never taken
  // as negative.
  bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
  // Example: 256 against a max of 255 reaches the throw below with "invalid value: integer `256`,
  // expected an integer from 0 to 255"; -1 ends the same way.
  if (!negative && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  throw Mismatch{"invalid value: " + describe(v) + ", expected " + std::string(expected)};
}

std::uint32_t read_u32(const fw::Json& v) {
  // The cast cannot narrow, because read_unsigned has already capped the value at the u32 maximum.
  return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), kU32));
}

Colour read_colour(const fw::Json& v) {
  if (!v.is_array()) mismatch(v, kColour);
  // The length is checked before any channel is read, so [1,2] gives "invalid length 2, expected
  // an array of three integers from 0 to 255".
  if (v.size() != 3) throw Mismatch{"invalid length " + std::to_string(v.size()) + ", expected " + std::string(kColour)};
  Colour c{};
  // Channels are read in order, so the first bad one decides the reason, and that reason does not
  // name its index.
  for (std::size_t i = 0; i < 3; ++i) c[i] = static_cast<std::uint8_t>(read_unsigned(v[i], 255, kChannel));
  return c;
}

notify::NotificationAction read_action(const fw::Json& v) {
  // An action comes either as an object with `action` and `title` strings or as a two-element
  // array in that order. Extra object fields are ignored.
  if (v.is_object()) {
    auto field = [&](const char* name) {
      auto it = v.find(name);
      if (it == v.end()) throw Mismatch{std::string("missing field `") + name + "`"};
      return read_text(*it);
    };
    // Reading `action` first means a missing `action` is reported before a missing `title`.
    std::string action = field("action");
    return {std::move(action), field("title")};
  }
  if (v.is_array()) {
    // One element picks kActionTooShort and three or more pick kActionTooLong, matching the two
    // wordings of the page's bridge library.
    if (v.size() != 2)
      throw Mismatch{"invalid length " + std::to_string(v.size()) + ", expected " +
                     std::string(v.size() < 2 ? kActionTooShort : kActionTooLong)};
    std::string action = read_text(v[0]);
    return {std::move(action), read_text(v[1])};
  }
  // Any other JSON type, such as a string or a number, is a type mismatch.
  mismatch(v, kAction);
}

std::vector<notify::NotificationAction> read_actions(const fw::Json& v) {
  if (!v.is_array()) mismatch(v, kActions);
  std::vector<notify::NotificationAction> out;
  out.reserve(v.size());
  // The first bad item throws for the whole list; no partial list is returned.
  for (const auto& item : v) out.push_back(read_action(item));
  return out;
}

}  // namespace

std::string describe(const fw::Json& value) {
  switch (value.type()) {
    case fw::Json::value_t::null:
      return "null";
    case fw::Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case fw::Json::value_t::number_integer:
    case fw::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case fw::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case fw::Json::value_t::string:
      // Dumped with JSON quoting and escaping. Invalid UTF-8 is replaced, so dump does not throw.
      return "string " + value.dump(-1, ' ', false, fw::Json::error_handler_t::replace);
    case fw::Json::value_t::array:
      return "sequence";
    case fw::Json::value_t::object:
      return "map";
    // The remaining kinds, binary and discarded, are both named bytes.
    default:
      return "bytes";
  }
}

void Args::fail(std::string_view key, const std::string& reason) const {
  throw Rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

const fw::Json* Args::find(std::string_view key) const {
  // Both optional and required lookups pass through here, so a raw-bytes payload fails even an
  // optional key.
  if (std::holds_alternative<std::string>(payload_))
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
  const auto& json = std::get<fw::Json>(payload_);
  // A non-object JSON payload, such as an array, has no keys: required keys then report missing
  // and optional ones come back absent.
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

// A null value of a required key is left to the type's reader, which names
// it as a mismatch; only an absent key is "missing".
const fw::Json& Args::required(std::string_view key) const {
  const fw::Json* v = find(key);
  if (!v) fail(key, "command " + command_ + " missing required key " + std::string(key));
  return *v;
}

const fw::Json* Args::optional(std::string_view key) const {
  const fw::Json* v = find(key);
  // A present null counts as absent, so an optional reader returns nothing instead of reporting a
  // type mismatch.
  return v && !v->is_null() ? v : nullptr;
}

template <class T, class Read>
T Args::read(std::string_view key, const fw::Json& value, Read reader) const {
  try {
    return reader(value);
  } catch (const Mismatch& m) {
    // fail is noreturn, so this catch never falls off the end of a value-returning function.
    fail(key, m.reason);
  }
}

bool Args::boolean(std::string_view key) const { return read<bool>(key, required(key), read_boolean); }
std::string Args::text(std::string_view key) const { return read<std::string>(key, required(key), read_text); }
std::uint32_t Args::u32(std::string_view key) const { return read<std::uint32_t>(key, required(key), read_u32); }
Colour Args::colour(std::string_view key) const { return read<Colour>(key, required(key), read_colour); }
std::vector<notify::NotificationAction> Args::actions(std::string_view key) const {
  return read<std::vector<notify::NotificationAction>>(key, required(key), read_actions);
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const fw::Json* v = optional(key);
  if (!v) return std::nullopt;
  return read<bool>(key, *v, read_boolean);
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const fw::Json* v = optional(key);
  if (!v) return std::nullopt;
  return read<std::string>(key, *v, read_text);
}

}  // namespace kestrune::decode
