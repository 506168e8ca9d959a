#include "framework/strict_json.h"

#include <unordered_set>
#include <vector>

namespace fw::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the text first opens more than kMaxDepth arrays and objects: the
// byte offset of that bracket. Counts brackets outside strings only, as the
// reader does; used once, for the error text.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

std::string too_deep_text(std::string_view text) {
  return "the JSON text nests deeper than " + std::to_string(kMaxDepth) + " arrays and objects at byte " +
         std::to_string(too_deep_at(text));
}

// Builds the value like nlohmann's own DOM reader, and keeps the keys seen in
// every open object whose keys must not repeat, so that a repeat is caught
// where it stands.
//
// Everything kept per open value is bounded by the text read so far: one
// frame per open array or object (at most kMaxDepth), the keys of the open
// strict objects, and, only when the caller gave `later_wins`, one pointer
// text that grows by a component when a value opens and shrinks back when it
// closes.
class Reader : public nlohmann::json_sax<Json> {
 public:
  enum class Keys { Strict, LaterWins };
  Reader(Keys keys, const LaterWins* later_wins) : keys_(keys), later_wins_(later_wins) {}

  Json result;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!open_child()) return false;
    bool later = keys_ == Keys::LaterWins || (later_wins_ && (*later_wins_)(pointer_));
    Json* slot = place(Json::object());
    frames_.back().value = slot;
    frames_.back().later_wins = later;
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.later_wins && !f.keys.insert(k).second) {
      fault_ = "duplicate field `" + k + "`";
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!open_child()) return false;
    Json* slot = place(Json::array());
    frames_.back().value = slot;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    fault_ = ex.what();
    return false;
  }

  const std::string& fault() const { return fault_; }
  bool too_deep() const { return too_deep_; }

 private:
  struct Frame {
    Json* value = nullptr;
    std::size_t pointer_before = 0;  // the pointer's length outside this value
    std::unordered_set<std::string> keys;
    std::string key;
    bool later_wins = true;
  };

  static void append_escaped(std::string& out, const std::string& k) {
    for (char c : k) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }

  // A value opens where the reader stands: refuses one level too many and,
  // when the caller asked for pointers, extends the pointer by the key or
  // index of the new value. The new frame's value is set by the caller.
  bool open_child() {
    if (frames_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    std::size_t before = pointer_.size();
    if (later_wins_ && !frames_.empty()) {
      const Frame& parent = frames_.back();
      pointer_ += '/';
      if (parent.value->is_object()) append_escaped(pointer_, parent.key);
      else pointer_ += std::to_string(parent.value->size());
    }
    pending_before_ = before;
    return true;
  }

  bool close() {
    pointer_.resize(frames_.back().pointer_before);
    frames_.pop_back();
    return true;
  }

  // Puts `v` where the reader stands and returns where it now lives. For an
  // array or object, also opens its frame (after the parent is looked at).
  Json* place(Json v) {
    bool container = v.is_structured();
    Json* slot;
    if (frames_.empty()) {
      result = std::move(v);
      slot = &result;
    } else {
      Frame& f = frames_.back();
      if (f.value->is_object()) {
        slot = &(*f.value)[f.key];
        *slot = std::move(v);
      } else {
        f.value->push_back(std::move(v));
        slot = &f.value->back();
      }
    }
    if (container) {
      frames_.emplace_back();
      frames_.back().pointer_before = pending_before_;
    }
    return slot;
  }

  bool add(Json v) {
    place(std::move(v));
    return true;
  }

  Keys keys_;
  const LaterWins* later_wins_;
  std::vector<Frame> frames_;
  std::string pointer_;
  std::size_t pending_before_ = 0;
  std::string fault_;
  bool too_deep_ = false;
};

Json read(std::string_view text, Reader& reader) {
  bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
  if (ok) return std::move(reader.result);
  if (reader.too_deep()) throw StrictError(too_deep_text(text));
  throw StrictError(reader.fault().empty() ? std::string("the JSON text does not read") : reader.fault());
}

}  // namespace

Json parse_strict(std::string_view text, const LaterWins& later_wins) {
  // The JSON library skips a leading byte-order mark; the formats read here
  // are one JSON value with nothing but whitespace around it.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    throw StrictError("the text starts with a byte-order mark, which is not JSON");
  Reader reader(Reader::Keys::Strict, later_wins ? &later_wins : nullptr);
  return read(text, reader);
}

Json parse_bounded(std::string_view text) {
  Reader reader(Reader::Keys::LaterWins, nullptr);
  return read(text, reader);
}

}  // namespace fw::json
