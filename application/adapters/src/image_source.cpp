/*
 * Pictures come from GTK as platform types and leave as the service's RgbaImage, with the pixel
 * buffer moved rather than copied. Both sources share one conversion and one error mapping.
 */
#include "quorel/adapters/image_source.hpp"

#include "quorel/adapters/platform_error.hpp"

namespace quorel::adapters {

namespace {

service::RgbaImage service_image(platform::RgbaPicture&& picture) {
  return service::RgbaImage{picture.width, picture.height, std::move(picture.pixels)};
}

}  // namespace

service::PlatformResult<std::optional<service::RgbaImage>> GtkQrImageSource::clipboard_image() {
  auto taken = source_.clipboard_image();
  if (!taken) return std::unexpected(service_error_from_platform(taken.error()));
  // An empty clipboard result is a success without a picture, not an error. This check must come
  // before the double dereference below, which needs a picture to be there.
  if (!*taken) return std::optional<service::RgbaImage>{};
  return std::optional<service::RgbaImage>(service_image(std::move(**taken)));
}

service::PlatformResult<service::RgbaImage> GtkQrImageSource::screen_image() {
  auto taken = source_.screen_image();
  if (!taken) return std::unexpected(service_error_from_platform(taken.error()));
  return service_image(std::move(*taken));
}

}  // namespace quorel::adapters
