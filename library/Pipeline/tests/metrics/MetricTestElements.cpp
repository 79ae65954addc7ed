/*
 * Builds test doubles by subclassing stock GStreamer elements at run time and giving each subclass
 * one property that a test can write. Registration derives each subtype from its parent's factory,
 * and the class initialiser then installs accessors that keep the value as quark-keyed data on the
 * instance. The lookups return owned references to elements in a running bin, and the counter
 * tallies GLib messages through log handlers held from construction to destruction.
 */
#include "MetricTestElements.h"

#include <mutex>

#include "qor/GstRef.h"
#include "qortest/TestElements.h"

namespace qortest {

namespace gst = korr::qor::gst;

namespace {

// GObject reserves property id 0, so real ids start at 1.
enum { PROP_0, PROP_FPS, PROP_STATS };

// The parent types live in plug-ins, so the subtypes are made from their
// queried sizes and keep their own values as object data.
GQuark fpsQuark() { return g_quark_from_static_string("qortest-fps"); }
GQuark statsQuark() { return g_quark_from_static_string("qortest-stats"); }

void setFps(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  // The integer is packed into the pointer itself, so nothing is allocated or freed. An element
  // never set yields a null pointer, which reads back as 0, the declared default.
  if (id == PROP_FPS) g_object_set_qdata(object, fpsQuark(), GINT_TO_POINTER(g_value_get_int(value)));
}
void getFps(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id == PROP_FPS) g_value_set_int(value, GPOINTER_TO_INT(g_object_get_qdata(object, fpsQuark())));
}
void fpsClassInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setFps;
  objectClass->get_property = getFps;
  g_object_class_install_property(
      objectClass, PROP_FPS,
      g_param_spec_int("fps", "fps", "Frame rate the driver reports", 0, 1000, 0,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

void setStats(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  // The duplicate belongs to the object; the destroy function frees it when a later write replaces
  // it or the element is finalized.
  if (id == PROP_STATS)
    g_object_set_qdata_full(object, statsQuark(), g_value_dup_boxed(value),
                            reinterpret_cast<GDestroyNotify>(gst_structure_free));
}
void getStats(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id == PROP_STATS) g_value_set_boxed(value, g_object_get_qdata(object, statsQuark()));
}
void statsClassInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setStats;
  objectClass->get_property = getStats;
  g_object_class_install_property(
      objectClass, PROP_STATS,
      g_param_spec_boxed("stats", "stats", "Counters set by the test", GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

GType subtypeOf(const char* factoryName, const char* typeName, GClassInitFunc classInit) {
  auto factory = gst::adopt(gst_element_factory_find(factoryName));
  // A factory knows its element type only once its plug-in is loaded, so this must precede the
  // type query.
  auto loaded = gst::adopt(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
  GType parent = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
  GTypeQuery query;
  g_type_query(parent, &query);
  GTypeInfo info{};
  info.class_size = static_cast<guint16>(query.class_size);
  info.class_init = classInit;
  // Reusing the parent's exact sizes adds no room for new fields, hence the object data.
  info.instance_size = static_cast<guint16>(query.instance_size);
  return g_type_register_static(parent, typeName, &info, static_cast<GTypeFlags>(0));
}

// Messages may come from streaming threads, so the count is atomic.
void logCounter(const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<std::atomic<int>*>(data); }

}  // namespace

void registerMetricTestElements() {
  static std::once_flag once;
  // GType refuses a second registration of the same type name.
  std::call_once(once, [] {
    registerTestElement("qortestfpssrc", subtypeOf("videotestsrc", "QorTestFpsSrc", fpsClassInit));
    registerTestElement("qorteststatssink", subtypeOf("fakesink", "QorTestStatsSink", statsClassInit));
  });
}

korr::qor::gst::ElementRef elementOf(GstElement* bin, const char* name) {
  if (!bin) return nullptr;
  // The bin lookup searches only descendants, so the element's own name is compared first.
  if (g_strcmp0(GST_OBJECT_NAME(bin), name) == 0) return korr::qor::gst::retain(bin);
  return korr::qor::gst::adopt<GstElement>(GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), name) : nullptr);
}

korr::qor::gst::ElementRef elementOf(TestLaunchPipeline& pipeline, const char* name) {
  auto whole = pipeline.getElementRef();
  return elementOf(whole.get(), name);
}

GlibWarningCounter::GlibWarningCounter() {
  const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
  const char* domains[3] = {"GLib-GObject", "GLib", "GStreamer"};
  for (int i = 0; i < 3; ++i) handlers[i] = g_log_set_handler(domains[i], levels, logCounter, &seen);
}

GlibWarningCounter::~GlibWarningCounter() {
  // Handler ids are removed per domain, so this order must match the constructor's.
  const char* domains[3] = {"GLib-GObject", "GLib", "GStreamer"};
  for (int i = 0; i < 3; ++i) g_log_remove_handler(domains[i], handlers[i]);
}

}  // namespace qortest
