/*
 * Answers questions about GStreamer element factories without creating an element: whether one is
 * registered, and which range its integer property takes. Both need GStreamer initialised first
 * and release the references they obtain.
 */
#include "encoding/cEncodingCfg.h"

#include <gst/gst.h>

namespace korr::qor {

bool isElementFactoryRegistered(const char* name) {
  GstPluginFeature* feature = gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY);
  if (!feature) return false;
  gst_object_unref(feature);
  return true;
}

bool getElementIntPropertyRange(const char* factoryName, const char* property, int64_t& minimum, int64_t& maximum) {
  GstElementFactory* factory = gst_element_factory_find(factoryName);
  if (!factory) return false;
  // Loading the factory's plug-in gives its type; the class holds the specs.
  GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
  // Loading returns its own reference, so the looked-up factory is released whether or not the
  // load worked.
  gst_object_unref(factory);
  if (!loaded) return false;
  const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
  gst_object_unref(loaded);
  if (type == G_TYPE_INVALID) return false;
  gpointer klass = g_type_class_ref(type);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_CLASS(klass), property);
  bool found = true;
  // The 64-bit outputs hold signed and unsigned 32-bit limits alike. They are written only on
  // success.
  if (spec && G_IS_PARAM_SPEC_INT(spec)) {
    minimum = G_PARAM_SPEC_INT(spec)->minimum;
    maximum = G_PARAM_SPEC_INT(spec)->maximum;
  } else if (spec && G_IS_PARAM_SPEC_UINT(spec)) {
    minimum = G_PARAM_SPEC_UINT(spec)->minimum;
    maximum = G_PARAM_SPEC_UINT(spec)->maximum;
  } else {
    found = false;
  }
  // The class owns the spec, so its limits are read before this release.
  g_type_class_unref(klass);
  return found;
}

}  // namespace korr::qor
