// How this copy was packaged. The packaging step writes a 27-byte marker
// into the program file: a fixed 24-byte prefix and a three-letter code
// ("DEB", "RPM", "APP", "MSI", "NSS"); scripts/set-package-kind.py does it.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::config {

// The marker's 27 bytes as they are in the program file now.
std::string package_marker();

// The package kind's name for a marker: "deb", "rpm", "appimage", "msi",
// "nsis", or "unknown" for anything else.
std::string_view package_kind_name(std::string_view marker);

// This copy's package kind's name.
std::string_view package_kind();

// Whether this copy was installed from a .deb package: all 27 bytes are the
// prefix followed by "DEB".
bool installed_from_deb();

}  // namespace kestrune::config
