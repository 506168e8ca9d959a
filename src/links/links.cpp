#include "links/links.h"

namespace kestrune::links {

fw::Outcome open_link(const fw::AppHandle&, const std::string&) {
  return fw::Outcome::fail("Opening links is not available in this version yet.");
}
fw::Outcome open_other_app(const fw::AppHandle&, const std::string&) {
  return fw::Outcome::fail("Opening other apps is not available in this version yet.");
}

}  // namespace kestrune::links
