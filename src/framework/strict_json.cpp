#include "framework/strict_json.h"

#include <set>
#include <vector>

namespace fw::json {
namespace {

// Builds the value like nlohmann's own DOM reader, but keeps the keys seen in
// every open object so that a repeat is caught where it stands.
class Reader : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(const LaterWins& later_wins) : later_wins_(later_wins) {}

  Json result;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    std::string pointer = child_pointer();
    Json* slot = place(Json::object());
    frames_.push_back(Frame{slot, std::move(pointer), {}, {}, true});
    frames_.back().later_wins = later_wins_ && later_wins_(frames_.back().pointer);
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second && !f.later_wins) {
      fault_ = "duplicate field `" + k + "`";
      return false;
    }
    f.key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    std::string pointer = child_pointer();
    Json* slot = place(Json::array());
    frames_.push_back(Frame{slot, std::move(pointer), {}, {}, false});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    fault_ = ex.what();
    return false;
  }

  const std::string& fault() const { return fault_; }

 private:
  struct Frame {
    Json* value;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
    bool later_wins;
  };

  static std::string escape(const std::string& k) {
    std::string out;
    for (char c : k) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  std::string child_pointer() const {
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    if (f.value->is_object()) return f.pointer + "/" + escape(f.key);
    return f.pointer + "/" + std::to_string(f.value->size());
  }

  // Puts `v` where the reader stands and returns where it now lives.
  Json* place(Json v) {
    if (frames_.empty()) {
      result = std::move(v);
      return &result;
    }
    Frame& f = frames_.back();
    if (f.value->is_object()) {
      Json& slot = (*f.value)[f.key];
      slot = std::move(v);
      return &slot;
    }
    f.value->push_back(std::move(v));
    return &f.value->back();
  }

  bool add(Json v) {
    place(std::move(v));
    return true;
  }

  const LaterWins& later_wins_;
  std::vector<Frame> frames_;
  std::string fault_;
};

}  // namespace

Json parse_strict(std::string_view text, const LaterWins& later_wins) {
  Reader reader(later_wins);
  bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false);
  if (!ok) throw StrictError(reader.fault().empty() ? std::string("the JSON text does not read") : reader.fault());
  return std::move(reader.result);
}

}  // namespace fw::json
