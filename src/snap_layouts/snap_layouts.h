// Window-arrangement choices: the desktop offers its own, so nothing to do.
#pragma once

#include "framework/app.h"

namespace kestrune::snap_layouts {

void show_snap_layouts(const fw::Window& window);

}  // namespace kestrune::snap_layouts
