#include "links/links.h"

namespace kestrune::links {

Outcome open_link(const fw::AppHandle&, const std::string&) {
  return Outcome::fail("Opening links is not available in this version yet.");
}
Outcome open_other_app(const fw::AppHandle&, const std::string&) {
  return Outcome::fail("Opening other apps is not available in this version yet.");
}

}  // namespace kestrune::links
