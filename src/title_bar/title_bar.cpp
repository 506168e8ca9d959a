#include "title_bar/title_bar.h"

namespace kestrune::title_bar {

// The title bar is the desktop's (drawn by the window manager on X11, by the
// toolkit itself under Wayland): the colours are not ours to use, only
// whether the page's theme is dark. The window's theme reaches both kinds of
// title bar. Never back to following the desktop.
void set_title_bar_colors(const fw::Window& window, const Colour&, const Colour&, bool dark) {
  window.set_theme(dark ? fw::Theme::Dark : fw::Theme::Light);
}

}  // namespace kestrune::title_bar
