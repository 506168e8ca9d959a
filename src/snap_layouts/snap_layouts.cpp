/*
 * An empty handler that takes the window and leaves it unchanged.
 */
#include "snap_layouts/snap_layouts.h"

namespace kestrune::snap_layouts {

void show_snap_layouts(const fw::Window&) {}

}  // namespace kestrune::snap_layouts
