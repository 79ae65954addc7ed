/*
 * Provides a live video source that fails on demand, and a check that an element's pads come from
 * its class's templates. By default the source posts its configured message and debug texts as an
 * error when started, and refuses to start. With "fail" off it makes grey pictures at about 30 a
 * second, and with "silent" on it refuses to pause before start is reached. The type must be
 * registered before a launch description can name it.
 */
#include "qortest/TestElements.h"

#include "qor/GstRef.h"

#include <gst/base/gstpushsrc.h>

#include <string>

namespace qortest {

// With a null plugin the element is registered for this process alone.
bool registerTestElement(const char* name, GType type, guint rank) {
  return gst_element_register(nullptr, name, rank, type);
}

namespace {

// The parent must stay the first member, since GObject casts the same pointer between both types.
struct QorTestFailSrc {
  GstPushSrc parent;
  gchar* message;
  gchar* debug;
  gboolean fail;
  gboolean silent;
  guint64 frames;
};
struct QorTestFailSrcClass {
  GstPushSrcClass parent;
};

// GObject reserves property id 0, so the real ids begin at 1.
enum { PROP_0, PROP_MESSAGE, PROP_DEBUG, PROP_FAIL, PROP_SILENT };

G_DEFINE_TYPE(QorTestFailSrc, qor_test_fail_src, GST_TYPE_PUSH_SRC)

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format=(string)I420, width=(int)64, height=(int)48, framerate=(fraction)30/1"));

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(object);
  switch (id) {
    case PROP_MESSAGE:
      // The element owns its copy of the text, so the old one is freed before it is replaced; a
      // null value leaves it null.
      g_free(self->message);
      self->message = g_value_dup_string(value);
      break;
    case PROP_DEBUG:
      g_free(self->debug);
      self->debug = g_value_dup_string(value);
      break;
    case PROP_FAIL: self->fail = g_value_get_boolean(value); break;
    case PROP_SILENT: self->silent = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(object);
  switch (id) {
    case PROP_MESSAGE: g_value_set_string(value, self->message); break;
    case PROP_DEBUG: g_value_set_string(value, self->debug); break;
    case PROP_FAIL: g_value_set_boolean(value, self->fail); break;
    case PROP_SILENT: g_value_set_boolean(value, self->silent); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(object);
  g_free(self->message);
  g_free(self->debug);
  // The parent's finalize goes last, as it ends the instance whose fields are freed above.
  G_OBJECT_CLASS(qor_test_fail_src_parent_class)->finalize(object);
}

gboolean start(GstBaseSrc* src) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(src);
  // Each start counts from zero again, so timestamps restart with it.
  self->frames = 0;
  if (!self->fail) return TRUE;
  GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("%s", self->message ? self->message : ""),
                    ("%s", self->debug ? self->debug : ""));
  return FALSE;
}

GstFlowReturn create(GstPushSrc* src, GstBuffer** out) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(src);
  // I420 holds a full luma plane and two quarter-size chroma planes: 3072 + 768 + 768 = 4608
  // bytes. The size must agree with the caps in srcTemplate.
  constexpr gsize size = 64 * 48 * 3 / 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  // 0x80 in all three planes gives a uniform mid grey.
  gst_buffer_memset(buffer, 0, 0x80, size);
  // Integer division gives 33333333 ns, so picture 30 is stamped 999999990 ns, 10 ns short of a
  // second.
  const GstClockTime duration = GST_SECOND / 30;
  GST_BUFFER_PTS(buffer) = self->frames * duration;
  GST_BUFFER_DURATION(buffer) = duration;
  self->frames++;
  // The sleep of 33333 microseconds paces the pictures in real time, whatever clock the pipeline
  // runs on.
  g_usleep(G_USEC_PER_SEC / 30);
  *out = buffer;
  return GST_FLOW_OK;
}

// "silent" refuses READY to PAUSED without a word on the bus, which the base
// source class would otherwise add.
GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  auto* self = reinterpret_cast<QorTestFailSrc*>(element);
  // Returning before the parent sees the transition leaves the pads inactive, so start never runs
  // and posts no error. Other transitions go to the parent as usual.
  if (self->silent && transition == GST_STATE_CHANGE_READY_TO_PAUSED) return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS(qor_test_fail_src_parent_class)->change_state(element, transition);
}

void qor_test_fail_src_class_init(QorTestFailSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  g_object_class_install_property(
      objectClass, PROP_MESSAGE,
      g_param_spec_string("message", "Message", "Error message", nullptr, static_cast<GParamFlags>(G_PARAM_READWRITE)));
  g_object_class_install_property(
      objectClass, PROP_DEBUG,
      g_param_spec_string("debug", "Debug", "Error debug text", nullptr, static_cast<GParamFlags>(G_PARAM_READWRITE)));
  g_object_class_install_property(
      objectClass, PROP_FAIL,
      g_param_spec_boolean("fail", "Fail", "Fail on start", TRUE, static_cast<GParamFlags>(G_PARAM_READWRITE)));
  g_object_class_install_property(objectClass, PROP_SILENT,
                                  g_param_spec_boolean("silent", "Silent", "Refuse to pause, posting nothing", FALSE,
                                                       static_cast<GParamFlags>(G_PARAM_READWRITE)));
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  elementClass->change_state = changeState;
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "Failing test source", "Source/Video",
                                        "A source whose start fails", "Corvant tests");
  GST_BASE_SRC_CLASS(klass)->start = start;
  GST_PUSH_SRC_CLASS(klass)->create = create;
}

void qor_test_fail_src_init(QorTestFailSrc* self) {
  // GObject doesn't apply a property's declared default by itself, so this must match the TRUE
  // given in class_init.
  self->fail = TRUE;
  // A live source makes no buffers while paused, only once playing.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  // Buffers are stamped in nanoseconds, so the segment must be in time format, not the base
  // class's default of bytes.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

}  // namespace

GType qorTestFailSrcGetType() { return qor_test_fail_src_get_type(); }

void registerTestElements() { registerTestElement("qortestfailsrc", qorTestFailSrcGetType()); }

// Names each class template whose pad is missing or was made from another template. Templates are
// compared by address, so an equal copy is listed as well.
std::vector<std::string> padsWithoutClassTemplate(GstElement* element) {
  std::vector<std::string> names;
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(element);
  for (GList* item = gst_element_class_get_pad_template_list(klass); item; item = item->next) {
    const char* name = GST_PAD_TEMPLATE_NAME_TEMPLATE(item->data);
    auto pad = korr::qor::gst::adopt(gst_element_get_static_pad(element, name));
    auto used = korr::qor::gst::adopt(pad ? gst_pad_get_pad_template(pad.get()) : nullptr);
    if (used.get() != item->data) names.push_back(name);
  }
  return names;
}

}  // namespace qortest
