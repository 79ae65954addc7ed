#pragma once

// The texts of the error and warning messages on a bus.

#include <gst/gst.h>

#include <string>
#include <vector>

namespace qortest {

// Takes the error and warning messages off the bus and adds their texts.
void takeBusTexts(GstBus* bus, std::vector<std::string>& errors, std::vector<std::string>& warnings);

}  // namespace qortest
