/*
 * Empties a bus of its error and warning messages without waiting for more, appending their texts
 * in posting order.
 */
#include "qortest/BusTexts.h"

#include "qor/GstRef.h"

namespace qortest {

namespace gst = korr::qor::gst;

void takeBusTexts(GstBus* bus, std::vector<std::string>& errors, std::vector<std::string>& warnings) {
  // Messages of other types met on the way are popped and discarded too.
  while (GstMessage* raw = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
    gst::MessageRef message = gst::adopt(raw);
    gst::ErrorRef error;
    gst::CharsRef debug;
    if (GST_MESSAGE_TYPE(raw) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(raw, error.out(), debug.out());
      errors.push_back(error->message);
    } else {
      gst_message_parse_warning(raw, error.out(), debug.out());
      warnings.push_back(error->message);
    }
  }
}

}  // namespace qortest
