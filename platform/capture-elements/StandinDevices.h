#pragma once

// The capture devices of the stand-in machine, read from the device fixture
// (see QorCaptureElements.h). Shared by the device provider, which announces
// them, and the capture elements, which accept them as selectable devices.

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

namespace korr::qor::platform::standin {

struct FixtureDevice {
  std::string classes;     // device classes, "Video/Source"
  std::string factory;     // element factory of the device's capture element
  std::string property;    // the one element property that selects the device
  std::string value;       // its value: verbatim for text properties, else deserialised
  std::string properties;  // fields of the device's property structure, "" for none
  std::string name;        // display name
  bool operator==(const FixtureDevice&) const = default;
};

// The fixture file's text; empty when the variable is unset or the file
// cannot be read (no devices then).
std::optional<std::string> readDeviceFixtureText();
// Lines that cannot be read are skipped.
std::vector<FixtureDevice> parseDeviceFixture(const std::string& text);
std::vector<FixtureDevice> readDeviceFixture();

// Whether a device in the fixture is selected by that element property value.
bool fixtureHasDevice(const char* factory, const char* property, const char* value);

// Sets the selecting property of a device on an element made by its factory;
// false when the element has no such writable property or the value does not
// read as one of its type.
bool applySelectingProperty(GstElement* element, const FixtureDevice& device);

// Registers the stand-in device provider unless the registry holds a real
// provider of capture devices; answers whether it registered it now.
bool registerStandinDeviceProvider();

}  // namespace korr::qor::platform::standin
