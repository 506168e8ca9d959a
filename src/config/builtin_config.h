// The configuration compiled into the program: identity, the main window
// entry, the content security policy, the components' settings, the package
// information and the default window icon. Nothing here is read from the
// environment, the command line or the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/app.h"

namespace kestrune::config {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kVersion = "0.8.0";
inline constexpr std::string_view kIdentifier = "app.kestrune";
inline constexpr std::string_view kDeepLinkScheme = "app.kestrune";

// Outside origins the built-in pages use.
inline constexpr std::string_view kFontStylesheetOrigin = "https://fonts.kestrune.net";
inline constexpr std::string_view kFontFileOrigin = "https://fonts-static.kestrune.net";
inline constexpr std::string_view kPaymentScriptOrigin = "https://js.payments.kestrune.net";

// The content security policy of every built-in page.
std::string content_security_policy();

// The default window icon: 32 by 32 RGBA pixels, 4,096 bytes.
inline constexpr std::uint32_t kIconSize = 32;
extern const std::uint8_t kDefaultWindowIcon[4096];

// Context creation: the built-in context the application is built from.
// Parses only constant texts; throws std::runtime_error if one does not parse.
fw::Context create_context(std::shared_ptr<const fw::EmbeddedAssets> assets);

// The window entry labelled "main" of the built-in window table.
fw::WindowConfig main_window_entry();

}  // namespace kestrune::config
