/*
 * Builds the context compiled into the program: the identity constants, a window table holding
 * only the main window, the content security policy assembled from the origin constants, the
 * deep-link and updater component settings, the content resolver, the package information, the
 * default icon and the command grants. The updater settings come from `peers()` at call time, so a
 * test program has to replace the peers before calling `create_context`. Only two constant texts
 * are parsed here, the development server address and the version, and either one failing throws
 * `std::runtime_error`.
 */
#include "config/builtin_config.h"
#include "config/peers.h"

#include <glib.h>

#include <stdexcept>
#include <string>

#include "config/grants.h"

namespace kestrune::config {

// 4,096 bytes is 32 × 32 pixels × 4 RGBA bytes, matching `kIconSize`.
const std::uint8_t kDefaultWindowIcon[4096] = {
#include "config/icon_pixels.inc"
};

std::string content_security_policy() {
  // Each outside origin goes only into the directives that load from it: the stylesheet origin
  // into style-src, the font file origin into font-src, and the payment origin into both style-src
  // and script-src.
  const std::string fonts_css(kFontStylesheetOrigin), fonts(kFontFileOrigin), pay(kPaymentScriptOrigin);
  return "default-src 'self'; "
         "img-src 'self' data: blob: https: lessonmedia: http://lessonmedia.localhost; "
         "style-src 'self' 'unsafe-inline' " + fonts_css + " " + pay + "; "
         "script-src 'self' 'wasm-unsafe-eval' " + pay + "; "
         "connect-src 'self' ipc: http://ipc.localhost https: wss: lessonmedia: http://lessonmedia.localhost; "
         "font-src 'self' data: " + fonts + "; "
         "media-src 'self' blob: https: lessonmedia: http://lessonmedia.localhost; "
         "frame-src https:; "
         "worker-src 'self' blob:; "
         "manifest-src 'self'; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "form-action 'self'";
}

fw::WindowConfig main_window_entry() {
  fw::WindowConfig w;  // every field not set here keeps the framework's default
  w.label = "main";
  // `App::run` skips entries with `create` false, so this window only exists once the setup step
  // builds it.
  w.create = false;  // the setup step creates it
  w.url = fw::StartAddress::app("index.html");
  w.drag_drop_enabled = false;
  w.width = 1200;
  w.height = 800;
  w.title = std::string(kProductName);
  return w;
}

fw::Context create_context(std::shared_ptr<const fw::EmbeddedAssets> assets) {
  fw::Context ctx;
  auto& c = ctx.config;
  // Identity and the window table.
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows = {main_window_entry()};
  // Security.
  c.security.csp = content_security_policy();
  c.security.extend_policy = true;
  c.security.prototype_freezing = false;
  c.security.local_file_access = false;
  c.global_bridge_object = false;
  c.gtk_app_id.reset();
  // Build section: plays no part at run time.
  c.development_server = "http://localhost:5173";
  // Checked with GLib's URI parser; an address that does not parse stops context creation with an
  // exception.
  if (!g_uri_is_valid(c.development_server.c_str(), G_URI_FLAGS_NONE, nullptr))
    throw std::runtime_error("the development server address is not a URL");
  c.front_end_folder = "../dist";
  // Packaging.
  c.icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
             "icons/icon.icns", "icons/icon.ico", "icons/icon.png"};
  // Components.
  c.plugins = fw::Json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  fw::Json updater = fw::Json::object();
  // Read through `peers()`, so a replacement made by `set_peers_for_test_program` before this call
  // is what the updater gets.
  updater["endpoints"] = {peers().update_endpoint};
  updater["pubkey"] = peers().update_pubkey;
  updater["requireSignedVersion"] = true;
  c.plugins["updater"] = updater;

  // The resolver gets the same policy text and extend flag as the security section, so the two
  // cannot disagree.
  ctx.resolver = std::make_shared<fw::ContentResolver>(std::move(assets), c.security.csp, c.security.extend_policy);

  auto version = fw::Version::parse(kVersion);
  // "0.8.0" parses; a constant such as "0.8" would make this throw.
  if (!version) throw std::runtime_error("the built-in version is not a semantic version");
  ctx.package = fw::PackageInfo{std::string(kProductName), *version, "The Kestrune team",
                                "Kestrune desktop shell", "kestrune"};
  ctx.default_window_icon = fw::Icon{kDefaultWindowIcon, kIconSize, kIconSize};
  ctx.authority = make_command_grants();
  return ctx;
}

}  // namespace kestrune::config
