#pragma once

#include <gst/gst.h>

#include <string>

namespace korr::qor {

// The name of the factory that made the element; empty when it has none or
// the factory no name.
inline std::string factoryNameOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  return name ? name : "";
}

}  // namespace korr::qor
