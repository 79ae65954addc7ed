#pragma once

#include <gst/gst.h>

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

}  // namespace qortest
