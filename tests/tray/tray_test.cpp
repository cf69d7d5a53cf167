/*
 * Checks the tray's parts that need no display: the drawn icon's pixels, the entries of the built
 * menu, the menu's refusal of a repeated item, the icon's check of its pixel buffer size, and that
 * creating a tray with no display ends the process with an error message.
 */
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tray/tray.h"

using namespace talmoro::tray;

namespace {

TEST(TrayIconImage, IsABlueDiskOfRadius14) {
  const auto rgba = draw_tray_icon();
  auto pixel = [&](int x, int y) {
    // Pixels are RGBA rows of 32 pixels, four bytes each, so (16, 2) starts at byte (2 * 32 + 16)
    // * 4 = 320.
    const auto* p = &rgba[(y * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> disk{70, 130, 180, 255};
  const std::array<int, 4> clear{0, 0, 0, 0};

  // Each probe pair straddles the disk's edge: 2 and 30 are inside, while 1, 31 and (15, 2) are
  // outside, so the centre is 16 and the radius 14.
  const struct {
    int x, y;
    std::array<int, 4> expected;
  } probes[] = {
      {16, 2, disk},   {15, 2, clear}, {16, 16, disk}, {30, 16, disk},
      {31, 16, clear}, {2, 16, disk},  {1, 16, clear},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(pixel(p.x, p.y), p.expected) << "pixel (" << p.x << ", " << p.y << ")";
  }

  // Every pixel must be either the disk colour or fully clear, with no blending; the count and the
  // bounding box, 2 to 30 on both axes, then fix the disk's shape.
  int opaque = 0, min_x = 32, max_x = -1, min_y = 32, max_y = -1;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto px = pixel(x, y);
      ASSERT_TRUE(px == disk || px == clear) << "pixel (" << x << ", " << y << ")";
      if (px != disk) continue;
      ++opaque;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  EXPECT_EQ(opaque, 613);
  EXPECT_EQ(min_x, 2);
  EXPECT_EQ(max_x, 30);
  EXPECT_EQ(min_y, 2);
  EXPECT_EQ(max_y, 30);
}

TEST(TrayMenu, HoldsItsThreeItemsAndASeparator) {
  const TrayMenu menu = build_tray_menu();
  const auto& entries = menu.menu.entries();
  ASSERT_EQ(entries.size(), 4u);
  // A null text marks the separator's place, the third of the four entries.
  const struct {
    const char* text;
    const MenuId* id;
  } items[] = {{"Open (click)", &menu.open},
               {"Start Transcribing (double-click)", &menu.start},
               {nullptr, nullptr},
               {"Exit", &menu.exit}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    if (!items[i].text) {
      EXPECT_TRUE(std::holds_alternative<MenuSeparator>(entries[i]));
      continue;
    }
    const auto* item = std::get_if<MenuItem>(&entries[i]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text, items[i].text);
    EXPECT_TRUE(item->enabled);
    EXPECT_EQ(item->id, *items[i].id);
  }
  // The set keeps only distinct ids, so a size of 3 shows that no two items share one.
  EXPECT_EQ((std::set<MenuId>{menu.open, menu.start, menu.exit}).size(), 3u);
}

TEST(TrayMenu, RefusesAnItemTwice) {
  Menu menu;
  const MenuItem item = make_menu_item("Open (click)", true);
  ASSERT_TRUE(menu.append(item));
  // Separators may repeat; only the same item is refused, which leaves three entries.
  EXPECT_TRUE(menu.append(MenuSeparator{}));
  EXPECT_TRUE(menu.append(MenuSeparator{}));
  EXPECT_FALSE(menu.append(item));
  EXPECT_EQ(menu.entries().size(), 3u);
}

TEST(TrayIconImage, PixelsMustFitTheSize) {
  EXPECT_TRUE(Icon::from_rgba(std::vector<std::uint8_t>(32 * 32 * 4), 32, 32));
  // The buffer must hold exactly width * height * 4 bytes: one byte short, 4095 for 32 by 32, is
  // refused, and so is an empty 0 by 0 image.
  EXPECT_FALSE(Icon::from_rgba(std::vector<std::uint8_t>(32 * 32 * 4 - 1), 32, 32));
  EXPECT_FALSE(Icon::from_rgba({}, 0, 0));
}

// With neither display variable set, no notification area can be reached, so create_tray has
// nothing to dock into.
[[maybe_unused]] void create_tray_without_display() {
#ifndef _WIN32
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
#endif
  auto channel = talmoro::runtime::unbounded<TrayCommand>();
  (void)create_tray({}, channel.first);
}

TEST(CreateTrayDeathTest, StopsTheProgramWithoutANotificationArea) {
#ifdef _WIN32
  GTEST_SKIP() << "a missing notification area is the X11 display's case: it cannot be staged on Windows";
#endif
  // The threadsafe style runs the test program again for the death test instead of forking this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must die, and its error output must contain this message.
  EXPECT_DEATH(create_tray_without_display(), "Failed to create tray icon: ");
}

} // namespace
