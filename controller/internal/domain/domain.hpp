/*
 * Plain value types for a slide show and the device it runs on, joined in SlideShowView and
 * convertible to and from JSON.
 */
#pragma once
// Records the repository fills and the front ends print or serve.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mirro::domain {

struct Device {
  std::string Os;
  std::string Architecture;
  bool operator==(const Device&) const = default;
};

struct SlideShow {
  std::string FilePath;
  bool IsFirstSlide = false;
  bool IsLastSlide = false;
  // Slide numbers are unsigned 16-bit values, so they hold 0 to 65535 and start at 0.
  std::uint16_t CurrentSlideNumber = 0;
  std::uint16_t TotalSlides = 0;
  bool IsActive = false;
  std::string ShowType;
  std::string RangeType;
  std::uint16_t ShowPosition = 0;
  std::uint16_t StartingSlide = 0;
  std::uint16_t EndingSlide = 0;
  bool operator==(const SlideShow&) const = default;
};

// Members share their types' names, so the types are written in full from the global namespace.
struct SlideShowView {
  ::mirro::domain::Device Device;
  ::mirro::domain::SlideShow SlideShow;
  std::string WindowId;
  std::string WindowName;
  bool operator==(const SlideShowView&) const = default;
};

// Member names double as JSON keys, so renaming a member changes the JSON that readers see.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Device, Os, Architecture)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SlideShow, FilePath, IsFirstSlide, IsLastSlide, CurrentSlideNumber, TotalSlides,
                                   IsActive, ShowType, RangeType, ShowPosition, StartingSlide, EndingSlide)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SlideShowView, Device, SlideShow, WindowId, WindowName)

}  // namespace mirro::domain
