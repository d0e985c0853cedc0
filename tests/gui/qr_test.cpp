// The QR code: module size, quiet zone, the painted texture, and that it decodes back to the text.
#include "qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gui_support.hpp"
#include "paths.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;

TEST(QrPaintTest, ScaleDimensionsAndQuietZone) {
  const std::tuple<int, int, int> sizes[] = {{21, 6, 174}, {29, 5, 185}, {33, 5, 205}, {37, 4, 180},
                                             {41, 4, 196}, {57, 3, 195}, {177, 3, 555}};
  for (const auto& [size, scale, dim] : sizes) {
    EXPECT_EQ(qr_scale(size), scale) << size;
    EXPECT_EQ((size + 8) * qr_scale(size), dim) << size;
  }

  // Version 1 at 6 pixels a module; the outer four modules are white on every side.
  const auto v1 = qr_paint("A");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->size, 21);
  EXPECT_EQ(v1->dim, 174);
  ASSERT_EQ(v1->rgba.size(), 174u * 174u * 4u);
  const int quiet = 4 * v1->scale;
  int dark = 0;
  for (int y = 0; y < v1->dim; ++y) {
    for (int x = 0; x < v1->dim; ++x) {
      const std::uint8_t* p = &v1->rgba[(static_cast<std::size_t>(y) * v1->dim + x) * 4];
      EXPECT_EQ(p[3], 255);
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_TRUE(p[0] == 0 || p[0] == 255);
      const bool in_quiet = x < quiet || y < quiet || x >= v1->dim - quiet || y >= v1->dim - quiet;
      if (in_quiet) {
        ASSERT_EQ(p[0], 255) << x << "," << y;
      }
      dark += p[0] == 0;
    }
  }
  // The top-left finder pattern begins right after the quiet zone.
  EXPECT_EQ(v1->rgba[(static_cast<std::size_t>(quiet) * v1->dim + quiet) * 4], 0);
  EXPECT_GT(dark, 0);
  EXPECT_EQ(dark % (v1->scale * v1->scale), 0);

  // The largest text that fits version 40 at level M, and one byte more.
  const auto v40 = qr_paint(std::string(2331, 'a'));
  ASSERT_TRUE(v40);
  EXPECT_EQ(v40->size, 177);
  EXPECT_EQ(v40->scale, 3);
  EXPECT_EQ(v40->dim, 555);
  EXPECT_FALSE(qr_paint(std::string(2332, 'a')));
}

class QrImageTest : public ToolkitTest {};

TEST_F(QrImageTest, PaintedAtNaturalSizeDecodesBackAndTooLongKeepsTheImage) {
  GtkWidget* image = g_object_ref_sink(gtk_image_new());
  const std::string uri =
      "quop://ann@mail.example.org:1962/abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
  set_qr(GTK_IMAGE(image), uri);
  GdkPaintable* painted = gtk_image_get_paintable(GTK_IMAGE(image));
  ASSERT_TRUE(painted && GDK_IS_TEXTURE(painted));
  const auto expected = qr_paint(uri);
  ASSERT_TRUE(expected);
  EXPECT_EQ(gdk_texture_get_width(GDK_TEXTURE(painted)), expected->dim);
  EXPECT_EQ(gdk_texture_get_height(GDK_TEXTURE(painted)), expected->dim);
  EXPECT_EQ(gtk_image_get_pixel_size(GTK_IMAGE(image)), expected->dim);
  int w = 0, h = 0;
  gtk_widget_get_size_request(image, &w, &h);
  EXPECT_EQ(w, expected->dim);
  EXPECT_EQ(h, expected->dim);

  // The texture holds exactly the painted pixels.
  std::vector<std::uint8_t> pixels(expected->rgba.size());
  gdk_texture_download(GDK_TEXTURE(painted), pixels.data(), static_cast<gsize>(expected->dim) * 4);
  // Downloads come as premultiplied B8G8R8A8 (or the platform's order); all pixels are opaque grey.
  for (std::size_t i = 0; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], expected->rgba[i]) << i;

  // A reader decodes it back to the address.
  porvane::testing::TempDir dir;
  const std::string png = (dir / "qr.png").string();
  ASSERT_TRUE(gdk_texture_save_to_png(GDK_TEXTURE(painted), png.c_str()));
  const std::string cmd = "zbarimg -q --raw '" + png + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string decoded;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) decoded.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "zbarimg is not installed";
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  EXPECT_EQ(decoded, uri);

  // Too long for any version: the image keeps what it showed.
  set_qr(GTK_IMAGE(image), std::string(3000, 'x'));
  EXPECT_EQ(gtk_image_get_paintable(GTK_IMAGE(image)), painted);
  g_object_unref(image);
}

}  // namespace
}  // namespace porvane::gui
