#include "title_bar/title_bar.h"

namespace kestrune::title_bar {

// The desktop draws the title bar: the colours are not ours to use, only
// whether the page's theme is dark. Never back to following the desktop.
void set_title_bar_colors(const fw::Window& window, const Colour&, const Colour&, bool dark) {
  window.set_theme(dark ? fw::Theme::Dark : fw::Theme::Light);
}

}  // namespace kestrune::title_bar
