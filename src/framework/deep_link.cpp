#include "framework/deep_link.h"
#include "framework/gerror.h"
#include "framework/unicode.h"
#include "framework/url.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace fw {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool valid_scheme(const std::string& s) {
  if (s.empty() || !g_ascii_isalpha(s[0])) return false;
  for (char c : s)
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string handler_program() {
  const char* appimage = g_getenv("APPIMAGE");
  if (appimage && *appimage) return appimage;
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  std::string out = exe ? exe : "";
  g_free(exe);
  return out;
}

}  // namespace

DeepLink::DeepLink(std::vector<std::string> schemes, std::string identifier, std::string product_name, Emitter emit)
    : schemes_(std::move(schemes)),
      identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      emit_(std::move(emit)) {}

std::optional<std::vector<std::string>> DeepLink::get_current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::optional<std::string> DeepLink::link_from_arguments(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& schemes) {
  if (argv.size() != 2) return std::nullopt;
  // Parsed as a browser would, so the link the page's sign-in detour sent
  // counts even with blanks around it or a line break inside; what goes on
  // is the parser's own form of it (escapes are kept, never decoded).
  auto url = url::parse(lossy_utf8(argv[1]));
  if (!url) return std::nullopt;
  for (const auto& s : schemes)
    if (ascii_lower(s) == url->scheme) return url->href();
  return std::nullopt;
}

void DeepLink::handle_cli_arguments(const std::vector<std::string>& argv) {
  auto link = link_from_arguments(argv, schemes_);
  if (!link) return;
  std::lock_guard lock(mu_);
  current_ = std::vector<std::string>{*link};
  std::string payload = Json::array({*link}).dump();
  try {
    if (emit_) emit_(kNewUrlEvent, payload);
  } catch (...) {
    // A failing listener does not undo the link.
  }
}

std::optional<std::string> DeepLink::exec_value(const std::string& program) {
  if (program.empty() || !g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
    return std::nullopt;
  // The launcher expands field codes before it splits the line into
  // arguments and does not undo "%%" when it checks the program exists, so
  // no quoting makes a '%' both safe and usable.
  if (program.find('%') != std::string::npos) return std::nullopt;
  // Inside double quotes the desktop entry rules escape '"', '`', '$' and
  // '\'; everything else (blanks, quotes, ';', newlines) stays literal, so
  // the path is one argument whatever it holds.
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" %u";
  return out;
}

std::optional<std::string> DeepLink::register_scheme(const std::string& requested) const {
  if (!valid_scheme(requested)) return "not a URL scheme: " + requested;
  const std::string scheme = ascii_lower(requested);
  if (identifier_.empty() || identifier_.find('/') != std::string::npos)
    return "the app identifier cannot name a desktop entry";

  const std::string program = handler_program();
  if (program.empty()) return std::string("the program's own path is unknown");
  auto exec = exec_value(program);
  if (!exec) return "the program's path cannot be used in a desktop entry: " + program;

  const std::string dir = std::string(g_get_user_data_dir()) + "/applications";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return dir + ": " + std::strerror(errno);
  const std::string file = dir + "/" + identifier_ + "-handler.desktop";

  // Every configured scheme stays listed, so registering one does not drop
  // another from the entry.
  std::vector<std::string> listed;
  for (const auto& s : schemes_)
    if (valid_scheme(s)) listed.push_back(ascii_lower(s));
  if (std::find(listed.begin(), listed.end(), scheme) == listed.end()) listed.push_back(scheme);
  std::string mime;
  for (const auto& s : listed) mime += "x-scheme-handler/" + s + ";";

  GKeyFile* kf = g_key_file_new();
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_NAME,
                        (product_name_.empty() ? identifier_ : product_name_).c_str());
  // set_string adds the key-file escapes ("\\", "\n") on top of the quoting.
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec->c_str());
  g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
  g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, mime.c_str());
  gsize len = 0;
  gchar* data = g_key_file_to_data(kf, &len, nullptr);
  g_key_file_free(kf);

  GError* err = nullptr;
  gboolean written = g_file_set_contents(file.c_str(), data, static_cast<gssize>(len), &err);
  g_free(data);
  if (!written) return take_error(err);

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return "the desktop entry " + file + " could not be loaded";
  const std::string type = "x-scheme-handler/" + scheme;
  gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err);
  g_object_unref(info);
  if (!ok) return take_error(err);
  return std::nullopt;
}

std::optional<std::string> DeepLinkPlugin::initialize(AppHandle& app, const Json& settings) {
  std::vector<std::string> schemes;
  if (!settings.is_null()) {
    const char* bad = "invalid deep-link settings: expected {\"desktop\": {\"schemes\": [texts]}}";
    if (!settings.is_object()) return std::string(bad);
    auto desktop = settings.find("desktop");
    if (desktop != settings.end()) {
      if (!desktop->is_object()) return std::string(bad);
      auto list = desktop->find("schemes");
      if (list != desktop->end()) {
        if (!list->is_array()) return std::string(bad);
        for (const auto& s : *list) {
          if (!s.is_string()) return std::string(bad);
          schemes.push_back(s.get<std::string>());
        }
      }
    }
  }

  // The state is owned by the application: hold it weakly from here.
  std::weak_ptr<detail::AppCore> weak = app.core();
  auto emit = [weak](const std::string& event, const std::string& payload) {
    if (auto core = weak.lock()) AppHandle(core).emit(event, payload);
  };
  const auto& cfg = app.config();
  auto state = std::make_shared<DeepLink>(std::move(schemes), cfg.identifier, cfg.product_name, emit);
  app.manage(state);
  // Nobody listens yet; the setup step reads the current link instead.
  state->handle_cli_arguments(argv_ ? *argv_ : process_args());
  return std::nullopt;
}

}  // namespace fw
