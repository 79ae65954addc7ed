// After the registration every element a launch description of the engine
// names on this host can be made by name: the framework's, the engine's own
// and the stand-ins for the Windows-only ones.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "QorStaticPlugins.h"

namespace {

TEST(StaticPlugins, EveryElementTheEngineNamesCanBeMade) {
  korr::qor::qorapp::registerStaticPlugins();
  korr::qor::qorapp::registerStaticPlugins();  // a second call must change nothing
  const char* elements[] = {
      "identity", "queue", "fakesink", "filesrc", "filesink", "appsrc", "audioconvert", "audiorate", "audioresample",
      "audiotestsrc", "decodebin", "videoconvert", "videoscale", "videorate", "videotestsrc", "opusenc", "wavparse",
      "multifilesrc", "h264parse", "h265parse", "openh264enc", "rtspclientsink", "flvmux", "rtmp2sink", "fdkaacenc",
      "autovideosink", "autoaudiosink", "jpegenc", "srtsink", "mpegtsmux", "videoflip", "qorvideoscale", "zemndivideosrc", "zemndiaudiosrc",
      "d3d11screencapturesrc", "gdiscreencapsrc", "wasapisrc", "wasapi2src", "ksvideosrc"};
  for (const char* name : elements) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    EXPECT_NE(element, nullptr) << name;
    if (element) gst_object_unref(element);
  }
}

TEST(StaticPlugins, FrameworkPluginsAreLoadedUpFront) {
  korr::qor::qorapp::registerStaticPlugins();
  for (const char* name : {"coreelements", "openh264", "videoparsersbad", "rtmp2", "srt"}) {
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name);
    ASSERT_NE(plugin, nullptr) << name;
    EXPECT_TRUE(gst_plugin_is_loaded(plugin)) << name;
    gst_object_unref(plugin);
  }
}

}  // namespace
