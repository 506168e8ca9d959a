#include "auth_link/auth_link.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>

#include "framework/content.h"
#include "tray/tray.h"
#include "framework/unicode.h"
#include "framework/url.h"

namespace kestrune::auth_link {

namespace {

constexpr std::string_view kScheme = "app.kestrune";
constexpr std::string_view kHost = "auth";

constexpr std::array<std::string_view, 7> kDroppedQueryKeys{
    "access_token", "refresh_token", "provider_token", "provider_refresh_token", "expires_in", "expires_at",
    "token_type"};
constexpr std::array<std::string_view, 3> kKeptFragmentKeys{"error", "error_code", "error_description"};
constexpr std::array<std::string_view, 2> kCalendarKeys{"google-calendar-code", "google-calendar"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, const std::string& name) {
  for (auto k : keys)
    if (k == name) return true;
  return false;
}

bool has_key(const std::vector<std::string_view>& pieces, std::string_view key) {
  for (auto p : pieces)
    if (decoded_key(p) == key) return true;
  return false;
}

// The path with every leading and trailing '/' taken off and one '/' put
// in front, when it is one of the pages a sign-in detour may return to.
std::optional<std::string> accepted_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = "/" + std::string(path);
  if (p == "/" || p == "/settings" || p == "/oauth/consent") return p;
  constexpr std::string_view invite = "/invite/";
  if (p.size() == invite.size() + 64 && p.compare(0, invite.size(), invite) == 0) {
    for (std::size_t i = invite.size(); i < p.size(); ++i)
      if (fw::url::hex_digit(p[i]) < 0) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) {
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string app_origin() { return std::string(fw::kAppOriginUrl); }

std::vector<std::string_view> keep_params(std::optional<std::string_view> text,
                                          const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string_view> out;
  std::string_view rest = text.value_or(std::string_view{});
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty() && keep(decoded_key(piece))) out.push_back(piece);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string decoded_key(std::string_view pair) {
  // A form's '+' is a space; an encoded one ("%2B") stays '+'.
  std::string name(pair.substr(0, pair.find('=')));
  std::replace(name.begin(), name.end(), '+', ' ');
  return fw::lossy_utf8(fw::url::percent_decode(name));
}

std::optional<std::string> to_app_url(const std::string& link) {
  // Parsed as a browser would: blanks around the link and tabs or line
  // breaks inside it go, a '%' that starts no escape stays, and the path,
  // query and fragment come out percent-encoded, ready for an address.
  auto p = fw::url::parse(link);
  if (!p) return std::nullopt;
  if (!equal_ignoring_case(p->scheme, kScheme)) return std::nullopt;
  if (!p->has_host || !equal_ignoring_case(p->host, kHost)) return std::nullopt;
  auto path = accepted_path(p->path);
  if (!path) return std::nullopt;

  auto opt = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto query = keep_params(opt(p->query), [](const std::string& k) { return !listed(kDroppedQueryKeys, k); });
  auto fragment = keep_params(opt(p->fragment), [](const std::string& k) { return listed(kKeptFragmentKeys, k); });

  const bool settings = *path == "/settings";
  bool acceptable = has_key(query, "code") ||
                    (settings && (has_key(query, kCalendarKeys[0]) || has_key(query, kCalendarKeys[1]))) ||
                    has_key(query, "error_code") || has_key(query, "error_description") ||
                    has_key(fragment, "error_code") || has_key(fragment, "error_description");
  if (!acceptable && settings) {
    acceptable = has_key(query, "message") ||
                 !keep_params(opt(p->fragment), [](const std::string& k) { return k == "message"; }).empty();
  }
  if (!acceptable) return std::nullopt;

  std::string out = std::string(fw::kAppOrigin) + *path;
  if (!query.empty()) out += "?" + join(query);
  if (!fragment.empty()) out += "#" + join(fragment);
  return out;
}

std::optional<std::string> target(const std::vector<std::string>& urls) {
  for (auto it = urls.rbegin(); it != urls.rend(); ++it)
    if (auto to = to_app_url(*it)) return to;
  return std::nullopt;
}

std::optional<std::vector<std::string>> links_from_payload(const std::string& payload) {
  fw::Json urls = fw::Json::parse(payload, nullptr, false);
  if (!urls.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& u : urls) {
    if (!u.is_string()) return std::nullopt;
    auto text = u.get<std::string>();
    if (!fw::url::parse(text)) return std::nullopt;
    list.push_back(std::move(text));
  }
  return list;
}

void open(const fw::AppHandle& app, const std::vector<std::string>& urls) {
  // A page that is saving its work before the program ends must not be
  // navigated away from.
  if (tray::QUITTING.load()) return;
  auto main = app.get_window("main");
  if (!main) return;
  auto to = target(urls);
  if (!to) return;
  // Checked again on the main thread, where the quit sequence tells the
  // page to save: a quit that started while this request waited wins.
  (void)main->with_webview([to = *to](WebKitWebView* view) {
    if (!tray::QUITTING.load()) webkit_web_view_load_uri(view, to.c_str());
  });
  tray::show_main_window(app);
}

}  // namespace kestrune::auth_link
