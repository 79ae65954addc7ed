// After the registration every element a launch description of the engine
// names on this host can be made by name: the framework's, the engine's own
// and the stand-ins for the Windows-only ones.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "QorStaticPlugins.h"
#include "qor/GstRef.h"

namespace {

bool pluginLoaded(const char* name) {
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
  if (!plugin) return false;
  const bool loaded = gst_plugin_is_loaded(plugin);
  gst_object_unref(plugin);
  return loaded;
}

// Registration only looks the framework's plug-ins up: a file is loaded when
// its first element is made, so a process pays for what its pipeline uses.
// (First in this file: the next test makes every element.)
TEST(StaticPlugins, FrameworkPluginsLoadWhenTheirFirstElementIsMade) {
  korr::qor::qorapp::registerStaticPlugins();
  for (const char* name : {"srt", "rtmp2", "flv", "jpeg", "rtspclientsink"}) {
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
    ASSERT_NE(plugin, nullptr) << name << " is not in the registry";
    gst_object_unref(plugin);
    EXPECT_FALSE(pluginLoaded(name)) << name;
  }
  GstElement* sink = gst_element_factory_make("srtsink", nullptr);
  ASSERT_NE(sink, nullptr);
  gst_object_unref(gst_object_ref_sink(sink));
  EXPECT_TRUE(pluginLoaded("srt"));
  EXPECT_FALSE(pluginLoaded("rtmp2"));
}

// The automatic preview sink must never pick the DirectFB sink, which takes
// the process down on a machine without a DirectFB display.
TEST(StaticPlugins, DirectFbSinkIsNeverAutoDetected) {
  korr::qor::qorapp::registerStaticPlugins();
  GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink");
  if (!feature) GTEST_SKIP() << "no DirectFB sink on this machine";
  EXPECT_EQ(gst_plugin_feature_get_rank(feature), static_cast<guint>(GST_RANK_NONE));
  gst_object_unref(feature);
}

TEST(StaticPlugins, EveryElementTheEngineNamesCanBeMade) {
  korr::qor::qorapp::registerStaticPlugins();
  korr::qor::qorapp::registerStaticPlugins();  // a second call must change nothing
  const char* elements[] = {
      "identity",        "queue",          "fakesink",       "filesrc",        "filesink",
      "appsrc",          "audioconvert",   "audiorate",      "audioresample",  "audiotestsrc",
      "decodebin",       "videoconvert",   "videoscale",     "videorate",      "videotestsrc",
      "opusenc",         "wavparse",       "multifilesrc",   "h264parse",      "h265parse",
      "openh264enc",     "rtspclientsink", "flvmux",         "rtmp2sink",      "fdkaacenc",
      "autovideosink",   "autoaudiosink",  "jpegenc",        "srtsink",        "mpegtsmux",
      "videoflip",       "qorvideoscale",  "zemndivideosrc", "zemndiaudiosrc", "d3d11screencapturesrc",
      "gdiscreencapsrc", "wasapisrc",      "wasapi2src",     "ksvideosrc"};
  for (const char* name : elements) {
    EXPECT_NE(korr::qor::gst::retain(gst_element_factory_make(name, nullptr)), nullptr) << name;
  }
}

}  // namespace
