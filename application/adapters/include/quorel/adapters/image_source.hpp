#pragma once
// The service's pictures for QR scanning: the screen and the clipboard through GTK.

#include "quorel/platform/image_source_gtk.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

class GtkQrImageSource final : public service::QrImageSource {
 public:
  explicit GtkQrImageSource(platform::GtkImageSourceOptions options = {}) : source_(options) {}

  service::PlatformResult<std::optional<service::RgbaImage>> clipboard_image() override;
  service::PlatformResult<service::RgbaImage> screen_image() override;

 private:
  platform::GtkImageSource source_;
};

}  // namespace quorel::adapters
