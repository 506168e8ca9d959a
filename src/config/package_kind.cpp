#include "config/package_kind.h"


namespace kestrune::config {

namespace {

// The marker itself. It is volatile so that every read goes to the bytes in
// the program file: the compiler may not fold the value it starts with into
// the code, since the packaging step changes it after the build. The code
// "___" names no kind.
extern "C" {
__attribute__((used)) volatile const char kestrune_package_marker[28] = "KESTRUNE-PACKAGE-KIND-IS___";
}

constexpr std::size_t kPrefixSize = 24;
constexpr std::size_t kMarkerSize = 27;

// The prefix, written backwards so that the program file holds the prefix
// in one place only: the marker that the packaging step looks for.
bool has_prefix(std::string_view marker) {
  static constexpr std::string_view kReversed = "SI-DNIK-EGAKCAP-ENURTSEK";
  static_assert(kReversed.size() == kPrefixSize);
  if (marker.size() != kMarkerSize) return false;
  for (std::size_t i = 0; i < kPrefixSize; ++i)
    if (marker[i] != kReversed[kPrefixSize - 1 - i]) return false;
  return true;
}

}  // namespace

std::string package_marker() {
  std::string out(kMarkerSize, '\0');
  for (std::size_t i = 0; i < kMarkerSize; ++i) out[i] = kestrune_package_marker[i];
  return out;
}

std::string_view package_kind_name(std::string_view marker) {
  if (!has_prefix(marker)) return "unknown";
  auto code = marker.substr(kPrefixSize);
  if (code == "DEB") return "deb";
  if (code == "RPM") return "rpm";
  if (code == "APP") return "appimage";
  if (code == "MSI") return "msi";
  if (code == "NSS") return "nsis";
  return "unknown";
}

std::string_view package_kind() {
  static const std::string_view kind = package_kind_name(package_marker());
  return kind;
}

bool installed_from_deb() { return package_kind() == "deb"; }

}  // namespace kestrune::config
