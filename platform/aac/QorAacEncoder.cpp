#include "QorAacEncoder.h"

#include <gst/gst.h>

#include <mutex>

#include "qor/GstRef.h"

namespace korr::qor {

namespace {

// The encoder wrapped; it takes the same samples and writes the same stream
// as the element it stands in for.
constexpr const char* innerFactory = "voaacenc";
constexpr gint maxBitrate = 320000;

struct QorAacEnc {
  GstBin parent;
  GstElement* encoder;
  gint bitrate;
};
struct QorAacEncClass {
  GstBinClass parent;
};

enum { PROP_0, PROP_BITRATE };

G_DEFINE_TYPE(QorAacEnc, qor_aac_enc, GST_TYPE_BIN)

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=(int)[8000, 96000], "
                    "channels=(int)[1, 2]"));
// Framed, as the original element says of its output: the transport stream
// muxer takes no other AAC.
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/mpeg, mpegversion=(int)4, stream-format=(string)raw, "
                                            "framed=(boolean)true"));

void applyBitrate(QorAacEnc* self) {
  // 0 asks for the encoder's own choice, as the original element does.
  if (self->encoder && self->bitrate > 0) g_object_set(self->encoder, "bitrate", self->bitrate, nullptr);
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorAacEnc*>(object);
  switch (id) {
    case PROP_BITRATE:
      self->bitrate = g_value_get_int(value);
      applyBitrate(self);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorAacEnc*>(object);
  switch (id) {
    case PROP_BITRATE: g_value_set_int(value, self->bitrate); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void qor_aac_enc_class_init(QorAacEncClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  g_object_class_install_property(
      objectClass, PROP_BITRATE,
      g_param_spec_int("bitrate", "Bitrate",
                       "Target Audio Bitrate (0 = fixed value based on sample rate and channel count)", 0, maxBitrate,
                       0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "AAC audio encoder", "Codec/Encoder/Audio",
                                        "Encodes raw audio as AAC", "Corvant");
}

void qor_aac_enc_init(QorAacEnc* self) {
  self->encoder = nullptr;
  auto encoder = gst::retain(gst_element_factory_make(innerFactory, nullptr));
  auto filter = gst::retain(gst_element_factory_make("capsfilter", nullptr));
  if (!encoder || !filter) return;
  // The muxers downstream want the raw stream with its codec data, never
  // ADTS frames.
  auto raw = gst::adopt(gst_static_caps_get(&srcTemplate.static_caps));
  g_object_set(filter.get(), "caps", raw.get(), nullptr);
  // The bin takes references of its own; the encoder pointer kept below is
  // borrowed from it.
  gst_bin_add_many(GST_BIN(self), encoder.get(), filter.get(), nullptr);
  gst_element_link(encoder.get(), filter.get());
  self->encoder = encoder.get();

  // The class's own templates, borrowed: one made from the static template
  // here would be a new reference that the ghost pad never takes.
  auto* elementClass = GST_ELEMENT_GET_CLASS(self);
  auto ghost = [&](GstElement* inner, const char* name) {
    auto target = gst::adopt(gst_element_get_static_pad(inner, name));
    GstPadTemplate* padTemplate = gst_element_class_get_pad_template(elementClass, name);
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(name, target.get(), padTemplate));
  };
  ghost(encoder.get(), "sink");
  ghost(filter.get(), "src");
}

bool isRegistered(const char* name) {
  return gst::adopt(gst_registry_find_feature(gst_registry_get(), name, GST_TYPE_ELEMENT_FACTORY)) != nullptr;
}

}  // namespace

bool registerAacEncoderIfMissing() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (isRegistered("fdkaacenc")) return true;
  if (!isRegistered(innerFactory)) return false;
  return gst_element_register(nullptr, "fdkaacenc", GST_RANK_NONE, qor_aac_enc_get_type());
}

}  // namespace korr::qor
