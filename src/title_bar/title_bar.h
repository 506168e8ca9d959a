// The page's title-bar colours: on this desktop only dark or light counts.
#pragma once

#include <array>
#include <cstdint>

#include "framework/app.h"

namespace kestrune::title_bar {

using Colour = std::array<std::uint8_t, 3>;

void set_title_bar_colors(const fw::Window& window, const Colour& caption, const Colour& text, bool dark);

}  // namespace kestrune::title_bar
