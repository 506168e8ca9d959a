// Loading the app-indicator library at run time.
#include <gtest/gtest.h>

#include "framework/tray_icon.h"

using fw::detail::load_indicator_api;
using fw::detail::require_indicator_api;

TEST(TrayIconLibrary, TakesTheFirstNameThatLoadsWithTheWholeInterface) {
  // A name that does not load, then a library that loads but is not an
  // app-indicator library: both are passed over.
  auto api = load_indicator_api({"libkestrune-no-such-indicator.so.1", "libc.so.6", "libayatana-appindicator3.so.1",
                                 "libappindicator3.so.1"});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->library, "libayatana-appindicator3.so.1");
  EXPECT_TRUE(api->create && api->set_status && api->set_menu && api->set_title && api->set_icon_full);
}

TEST(TrayIconLibrary, NoLoadableLibraryEndsTheProcessWith101) {
  EXPECT_FALSE(load_indicator_api({"libkestrune-no-such-indicator.so.1", "libc.so.6"}));
  EXPECT_EXIT(require_indicator_api({"libkestrune-no-such-indicator.so.1"}), ::testing::ExitedWithCode(101),
              "tray: no app-indicator library could be loaded");
}
