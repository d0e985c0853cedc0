#pragma once
// The address as a QR Code (level M, raised where the version allows), painted with a white quiet
// zone of four modules into an RGBA texture.
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace porvane::gui {

// Pixels per module for a symbol of `size` modules a side: about 210 pixels in all, 3 to 6 each.
int qr_scale(int size);

// A painted symbol: dim x dim pixels, 4 bytes each (red, green, blue, alpha; not premultiplied).
struct QrPicture {
  int size = 0;  // modules a side, without the quiet zone
  int scale = 0;
  int dim = 0;
  std::vector<std::uint8_t> rgba;
};

// Encodes and paints the text; nothing when it does not fit into version 40 at level M.
std::optional<QrPicture> qr_paint(std::string_view text);

// Shows the text's QR Code in the image at its natural size; a text that cannot be encoded leaves
// the image as it was.
void set_qr(GtkImage* image, std::string_view text);

}  // namespace porvane::gui
