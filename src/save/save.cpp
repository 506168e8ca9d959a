#include "save/save.h"

namespace kestrune::save {

fw::Outcome save_download(const fw::AppHandle&, const std::variant<fw::Json, std::string>&, const fw::Headers&) {
  return fw::Outcome::fail("Saving files is not available in this version yet.");
}

}  // namespace kestrune::save
