/*
 * Encodes text as a QR Code at medium error correction and paints its dark modules black on an
 * opaque white RGBA buffer with a four-module margin; set_qr turns that buffer into a texture for
 * a GtkImage.
 */
#include "qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <string>

namespace porvane::gui {

// A 21-module symbol gives 210/29 = 7, clamped to 6 (174 pixels wide); a 177-module one gives 1,
// raised to 3.
int qr_scale(int size) { return std::clamp(210 / (size + 8), 3, 6); }

std::optional<QrPicture> qr_paint(std::string_view text) {
  using qrcodegen::QrCode;
  const std::string s(text);
  std::optional<QrCode> code;
  try {
    code = QrCode::encodeText(s.c_str(), QrCode::Ecc::MEDIUM);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
  QrPicture p;
  p.size = code->getSize();
  p.scale = qr_scale(p.size);
  p.dim = (p.size + 8) * p.scale;
  const std::size_t stride = static_cast<std::size_t>(p.dim) * 4;
  // Every byte starts at 255, so the margin and light modules are opaque white; dark modules clear
  // only their colour bytes.
  p.rgba.assign(stride * static_cast<std::size_t>(p.dim), 255);
  for (int y = 0; y < p.size; ++y) {
    for (int x = 0; x < p.size; ++x) {
      if (!code->getModule(x, y)) continue;
      for (int dy = 0; dy < p.scale; ++dy) {
        // The 4 added to x and y skips the quiet zone.
        const std::size_t row = static_cast<std::size_t>((y + 4) * p.scale + dy) * stride;
        for (int dx = 0; dx < p.scale; ++dx) {
          const std::size_t at = row + static_cast<std::size_t>((x + 4) * p.scale + dx) * 4;
          p.rgba[at] = p.rgba[at + 1] = p.rgba[at + 2] = 0;
        }
      }
    }
  }
  return p;
}

void set_qr(GtkImage* image, std::string_view text) {
  std::optional<QrPicture> p = qr_paint(text);
  if (!p) return;
  const std::size_t stride = static_cast<std::size_t>(p->dim) * 4;
  GBytes* bytes = g_bytes_new(p->rgba.data(), p->rgba.size());
  GdkTexture* texture = gdk_memory_texture_new(p->dim, p->dim, GDK_MEMORY_R8G8B8A8, bytes, stride);
  g_bytes_unref(bytes);
  const int w = gdk_texture_get_width(texture);
  gtk_widget_set_size_request(GTK_WIDGET(image), w, w);
  gtk_image_set_pixel_size(image, w);
  gtk_image_set_from_paintable(image, GDK_PAINTABLE(texture));
  g_object_unref(texture);
}

}  // namespace porvane::gui
