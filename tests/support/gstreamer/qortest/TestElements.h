#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace qortest {

// Registers an element factory for the life of the test binary; false when
// the name is taken.
bool registerTestElement(const char* name, GType type, guint rank = GST_RANK_NONE);

// Registers the elements below; the test main calls it once.
void registerTestElements();

// "qortestfailsrc": a live video source whose start fails with an element
// error, as a capture element that cannot open its device does. Properties:
// "message" (the error's message text), "debug" (its debug text), "fail"
// (false lets it run as a plain test pattern of raw video), "silent" (refuses
// to start without posting anything).
GType qorTestFailSrcGetType();

// Names of the element's static pads that were not made from its class's
// pad template of the same name (a pad made from a template of its own
// leaks that template); empty when every one was.
std::vector<std::string> padsWithoutClassTemplate(GstElement* element);

}  // namespace qortest
