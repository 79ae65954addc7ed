/*
 * Holds what NDI source elements share: loading the runtime, finding and connecting to a sender,
 * converting its times and video frames, negotiating caps and handling common properties. An
 * element first calls the common init, which stores the runtime's function table in ZemNdiCommon;
 * connecting works through that table and refuses if it is null. The common finalize ends the
 * runtime and unloads its library, so receivers must be destroyed before it. The remaining helpers
 * keep no state of their own, apart from the registered enum types and the locks around
 * registration.
 */
#include "zemndiutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "QorNdiLoader.h"

namespace {

// The host of the runtime's download page is a setting of ours.
constexpr const char* kRuntimePage = "https://ndi-runtime.invalid/NDIRedistV6";
constexpr const char* kInstallText = "Please install the NewTek NDI Runtimes to use this application.";
constexpr const char* kReinstallText = "Please re-install the NewTek NDI Runtimes to use this application.";
// How long the streaming thread may wait for the peer to take new caps.
constexpr int kCapsWaitSteps = 100;
// How long an element whose state change failed is waited for, in 10 ms.
constexpr int kStateWaitSteps = 100;

void prompt(const char* text) { korr::qor::platform::showRuntimePrompt("Runtime Warning.", text, kRuntimePage); }

}  // namespace

// Both outputs are written before the runtime is initialised, so after a FALSE the module may
// still be loaded and the caller has to unload it. The user is prompted when the folder, library
// or entry point is missing.
gboolean ndiutil_load_runtime(void** module, const NDIlib_v4** runtime) {
  const char* folder = g_getenv("NDI_RUNTIME_DIR_V6");
  if (!folder) {
    prompt(kInstallText);
    return FALSE;
  }
  void* library = korr::qor::platform::loadLibrary(korr::qor::platform::ndiRuntimeLibraryPath(folder));
  if (!library) {
    prompt(kReinstallText);
    return FALSE;
  }
  auto load = reinterpret_cast<QorNdiLoadEntry>(korr::qor::platform::findLibraryEntry(library, "NDIlib_v4_load"));
  if (!load) {
    // Unloaded here because the module output is not yet set and the caller could not do it.
    korr::qor::platform::unloadLibrary(library);
    prompt(kReinstallText);
    return FALSE;
  }
  *module = library;
  *runtime = load();
  // The table may be null, so it is tested before initialize is called through it.
  if (!*runtime || !(*runtime)->initialize()) {
    std::fputs("Cannot run NDI.", stdout);
    std::fflush(stdout);
    return FALSE;
  }
  return TRUE;
}

// The GStreamer logging macros look up this name, so each function below that logs needs a
// parameter or local variable called category.
#define GST_CAT_DEFAULT category

// Sets the defaults by hand. The property specs state the same 3000 and 5000 ms, but GObject
// applies such defaults by itself only to construct properties.
void ndiutil_init_common(GstElement* element, ZemNdiCommon* common, GstDebugCategory* category, gint timestampMode) {
  common->category = category;
  common->ndiName = nullptr;
  common->receiverNdiName = nullptr;
  common->connectTimeoutMs = 3000;
  common->timeoutMs = 5000;
  common->timestampMode = timestampMode;
  common->runtime = nullptr;
  common->runtimeModule = nullptr;
  void* module = nullptr;
  const NDIlib_v4* runtime = nullptr;
  if (ndiutil_load_runtime(&module, &runtime)) {
    common->runtime = runtime;
    common->runtimeModule = module;
    // A live source in time format, which times its buffers itself.
    gst_base_src_set_live(GST_BASE_SRC(element), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(element), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(element), FALSE);
    return;
  }
  // A runtime that did not initialise is not used, nor destroyed later.
  korr::qor::platform::unloadLibrary(module);
  GST_WARNING_OBJECT(element, "Impossible to load NDI library");
  // Nothing is returned to the caller; the failure shows as an error message and as a null
  // runtime, which makes a later connect fail.
  GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to load NDI library"), (nullptr));
}

// The order matters: destroy is code inside the library, so it must run before the library is
// unloaded.
void ndiutil_finalize_common(ZemNdiCommon* common) {
  g_free(common->ndiName);
  g_free(common->receiverNdiName);
  common->ndiName = common->receiverNdiName = nullptr;
  if (common->runtime) common->runtime->destroy();
  korr::qor::platform::unloadLibrary(common->runtimeModule);
  common->runtime = nullptr;
  common->runtimeModule = nullptr;
}

// Changes the mode only if it is auto. The first matching text wins, and a null or unmatched name
// falls back to received time.
void ndiutil_resolve_timestamp_mode(const char* senderName, gint* mode) {
  if (*mode != ZEM_NDI_TIMESTAMP_AUTO) return;
  std::string lower = senderName ? senderName : "";
  // Lowers ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
  // characters stay intact.
  for (char& c : lower) c = char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower.find("ndi hx camera") != std::string::npos) {
    *mode = ZEM_NDI_TIMESTAMP_TIMESTAMP;
  } else if (lower.find("mevo") != std::string::npos) {
    *mode = ZEM_NDI_TIMESTAMP_TIMECODE;
  } else {
    *mode = ZEM_NDI_TIMESTAMP_RECEIVED_TIME;
  }
}

// Copies line by line because source and target may pad their lines differently. Two 16-bit
// formats are rearranged from planes into packed pixels; any other format is copied as a single
// plane.
gboolean ndiutil_copy_video_frame(const QorNdiVideoFrame* frame, const GstVideoInfo* info, guint8* data) {
  g_return_val_if_fail(frame != nullptr, FALSE);
  g_return_val_if_fail(info != nullptr, FALSE);
  g_return_val_if_fail(data != nullptr, FALSE);
  // A negative stride counts as 0, so nothing is copied instead of becoming a huge unsigned
  // length.
  const gsize sourceStride = std::max(frame->lineStride, 0);
  const gsize targetStride = std::max(GST_VIDEO_INFO_PLANE_STRIDE(info, 0), 0);
  // A frame of another size than the negotiated one must not run past the
  // buffer: at most the smaller height, at most the shorter line.
  const gsize lines = std::min<gsize>(std::max(frame->height, 0), GST_VIDEO_INFO_HEIGHT(info));
  const guint8* source = frame->data;
  if (frame->fourCC == QOR_NDI_FOURCC('P', '2', '1', '6') || frame->fourCC == QOR_NDI_FOURCC('P', 'A', '1', '6')) {
    // A luma plane, then a plane of interleaved U and V: written as U Y V Y.
    const gsize steps = std::min(sourceStride / 2, targetStride / 4);
    for (gsize i = 0; i < lines; ++i) {
      const guint8* luma = source + i * sourceStride;
      // The chroma plane begins after all luma lines of the frame, so the offset uses the frame's
      // own height and not the possibly smaller line count.
      const guint8* chroma = source + (gsize(frame->height) + i) * sourceStride;
      guint8* out = data + i * targetStride;
      for (gsize s = 0; s < steps; ++s) {
        // The chroma samples alternate U and V, so even steps write U Y and odd steps write V Y.
        std::memcpy(out + 4 * s, chroma + 2 * s, 2);
        std::memcpy(out + 4 * s + 2, luma + 2 * s, 2);
      }
    }
    return TRUE;
  }
  const gsize length = std::min(sourceStride, targetStride);
  for (gsize i = 0; i < lines; ++i) std::memcpy(data + i * targetStride, source + i * sourceStride, length);
  return TRUE;
}

// Searches for the sender by its name and connects a receiver to it. After TRUE the caller owns
// the receiver and must destroy it. The finder is destroyed on each path once it exists, but only
// after the last use of the source list.
gboolean ndiutil_connect_receiver(GstElement* element, ZemNdiCommon* common, QorNdiRecvSettings* settings,
                                  QorNdiRecvInstance* receiver) {
  GstDebugCategory* category = common->category;
  const NDIlib_v4* ndi = common->runtime;
  if (!ndi) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to load NDI library"), (nullptr));
    return FALSE;
  }
  // Without a name there is nothing to search for; the start fails with a debug line and no error
  // message.
  if (!common->ndiName) {
    GST_DEBUG_OBJECT(element, "No NDI name given");
    return FALSE;
  }
  QorNdiFinderInstance finder = ndi->find_create_v2(nullptr);
  if (!finder) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to create the NDI finder"), (nullptr));
    return FALSE;
  }
  const auto start = std::chrono::steady_clock::now();
  GST_DEBUG_OBJECT(element, "Looking for the NDI source %s on the network", common->ndiName);
  const QorNdiSource* sources = nullptr;
  gint64 found = -1;
  for (;;) {
    // Waits at most a second at a time, so the connect timeout is checked in coarse steps: 2500 ms
    // can take about 3 seconds to expire.
    if (ndi->find_wait_for_sources(finder, 1000)) {
      uint32_t count = 0;
      sources = ndi->find_get_current_sources(finder, &count);
      // The new list replaces the former one, so an index into the old list must not survive.
      found = -1;
      GST_DEBUG_OBJECT(element, "NDI source(s) found [%i]", int(count));
      for (uint32_t i = 0; i < count; ++i) {
        GST_DEBUG_OBJECT(element, "NDI source [%u]: name [%s] URL [%s] ", i + 1, sources[i].name,
                         sources[i].urlAddress);
        // The comparison is exact and case sensitive. If two sources share the name, the last one
        // in the list is taken.
        if (sources[i].name && std::strcmp(sources[i].name, common->ndiName) == 0) {
          GST_DEBUG_OBJECT(element, "Requested NDI source [%s] found", common->ndiName);
          found = i;
        }
      }
    }
    // Tested before the timeout, so a sender that turns up in the final wait still counts.
    if (found >= 0) break;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= std::chrono::milliseconds(common->connectTimeoutMs)) {
      ndi->find_destroy(finder);
      GST_ELEMENT_ERROR(element, RESOURCE, NOT_FOUND, ("Requested NDI source [%s] not found", common->ndiName),
                        (nullptr));
      return FALSE;
    }
  }
  // Borrows the finder's strings, which is why the finder has to live until the receiver is
  // created and connected.
  settings->source = sources[found];
  *receiver = ndi->recv_create_v3(settings);
  if (!*receiver) {
    GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("Impossible to create the NDI receiver"), (nullptr));
    ndi->find_destroy(finder);
    return FALSE;
  }
  ndi->recv_connect(*receiver, &sources[found]);
  // The descriptor's texts belong to the finder.
  settings->source = QorNdiSource{};
  ndi->find_destroy(finder);
  // The choice is stored in place of auto, so later connections keep it unless the property is set
  // again.
  if (common->timestampMode == ZEM_NDI_TIMESTAMP_AUTO) {
    ndiutil_resolve_timestamp_mode(common->ndiName, &common->timestampMode);
    GST_DEBUG_OBJECT(element, "timestamp mode automatically set to [%i]", common->timestampMode);
  }
  return TRUE;
}

// Gives the pipeline clock's time since the element's base time, or NONE when the element has no
// clock yet.
GstClockTime ndiutil_running_time(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (!clock) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  // A clock still behind the base time yields 0, since the unsigned subtraction would wrap to an
  // enormous time.
  return now >= base ? now - base : 0;
}

// NDI counts in units of 100 ns and GStreamer in 1 ns, so 10000000 becomes one second. Missing or
// negative values become NONE.
GstClockTime ndiutil_ndi_time(int64_t value) {
  if (value == QOR_NDI_TIME_NONE || value < 0) return GST_CLOCK_TIME_NONE;
  return GstClockTime(value) * 100;
}

// Sets the caps and then waits until the peer pad shows them, so the caller can send data of the
// new format next. It blocks the calling thread for about a second at most, 100 steps of 10 ms.
gboolean ndiutil_update_caps(GstBaseSrc* src, GstCaps* caps, GstDebugCategory* category) {
  if (!gst_base_src_set_caps(src, caps)) {
    GST_ERROR_OBJECT(src, "Couldn't update capacities");
    return FALSE;
  }
  GstPad* peer = gst_pad_get_peer(GST_BASE_SRC_PAD(src));
  // With nothing linked there is no one to wait for, and setting the caps was enough.
  if (!peer) return TRUE;
  gboolean equal = FALSE;
  for (int step = 0; step < kCapsWaitSteps; ++step) {
    GstCaps* current = gst_pad_get_current_caps(peer);
    equal = current && gst_caps_is_equal(current, caps);
    if (current) gst_caps_unref(current);
    if (equal) break;
    GST_ERROR_OBJECT(src, "Waiting for capacities update");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gst_object_unref(peer);
  // FALSE if the peer never showed the caps in time; the audio source then restores its former
  // format.
  return equal;
}

// Returns at once unless the change fails. After a failure it polls for about a second and then
// gives up; the caller gets no result either way.
void ndiutil_set_state(GstElement* element, GstState state, const char* stateName, GstDebugCategory* category) {
  const GstStateChangeReturn result = gst_element_set_state(element, state);
  if (result == GST_STATE_CHANGE_ASYNC) GST_ERROR_OBJECT(element, "Async not supported");
  if (result != GST_STATE_CHANGE_FAILURE) return;
  GST_WARNING_OBJECT(element, "Couldn't set the pipeline state to %s", stateName);
  for (int step = 0; step < kStateWaitSteps; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    GST_WARNING_OBJECT(element, "Waiting for element to go to the %s state", stateName);
    GstState current = GST_STATE_VOID_PENDING;
    // A timeout of 0 only reads the present state; the sleep above does the waiting.
    gst_element_get_state(element, &current, nullptr, 0);
    if (current == state) return;
  }
}

// Settles who owns the buffer. On success it passes to the caller through out; on failure it is
// released here and out stays untouched.
GstFlowReturn ndiutil_deliver(GstBuffer* buffer, GstFlowReturn result, GstBuffer** out) {
  if (result != GST_FLOW_OK) {
    gst_buffer_unref(buffer);
    return result;
  }
  *out = buffer;
  return GST_FLOW_OK;
}

void ndiutil_get_times(GstBaseSrc*, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
  const GstClockTime time = GST_BUFFER_PTS(buffer);
  // Without a timestamp both outputs keep the values the base class put there, so it does not wait
  // on the clock for this buffer.
  if (!GST_CLOCK_TIME_IS_VALID(time)) return;
  *start = time;
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) *end = time + GST_BUFFER_DURATION(buffer);
}

// FALSE means the query was not answered and should go to the base class, as happens while the
// latency is unknown.
gboolean ndiutil_answer_latency(GstBaseSrc* src, GstQuery* query, GstClockTime latency, gint timestampMode,
                                GstDebugCategory* category) {
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY || !GST_CLOCK_TIME_IS_VALID(latency)) return FALSE;
  // The maximum allows for five frames. A latency of 33.3 ms gives a minimum of 33.3 and a maximum
  // of 166.7 ms, or a minimum of 0 in timecode mode.
  const GstClockTime min = timestampMode == ZEM_NDI_TIMESTAMP_TIMECODE ? 0 : latency;
  const GstClockTime max = 5 * latency;
  GST_DEBUG_OBJECT(src, "Set latency to: {min %" GST_TIME_FORMAT ", max %" GST_TIME_FORMAT "}", GST_TIME_ARGS(min),
                   GST_TIME_ARGS(max));
  gst_query_set_latency(query, TRUE, min, max);
  return TRUE;
}

// The nick is used for the sender's name only, so other ids may pass null. The flags tell GObject
// not to copy the texts, so a nick must live as long as the class, as a string literal does. An
// unknown id installs nothing.
void ndiutil_install_property(GObjectClass* klass, guint id, const char* ndiNameNick) {
  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  switch (id) {
    case ZEM_NDI_PROP_NDI_NAME:
      g_object_class_install_property(
          klass, id, g_param_spec_string("ndi-name", ndiNameNick, "NDI stream name of the sender", nullptr, flags));
      break;
    case ZEM_NDI_PROP_RECEIVER_NDI_NAME:
      g_object_class_install_property(klass, id,
                                      g_param_spec_string("receiver-ndi-name", "Receiver NDI Name",
                                                          "NDI stream name of this receiver", nullptr, flags));
      break;
    case ZEM_NDI_PROP_CONNECT_TIMEOUT:
      g_object_class_install_property(klass, id,
                                      g_param_spec_uint("connect-timeout", "Connect timeout",
                                                        "connection timeout in ms", 0, G_MAXUINT, 3000, flags));
      break;
    case ZEM_NDI_PROP_TIMEOUT:
      g_object_class_install_property(
          klass, id,
          g_param_spec_uint("timeout", "Receive timeout", "Receive timeout in ms", 0, G_MAXUINT, 5000, flags));
      break;
    default: break;
  }
}

// FALSE tells the element to try its own properties. Both names are private copies; setting null
// clears one, and a cleared sender name makes the next connect fail.
gboolean ndiutil_set_property(GObject* object, ZemNdiCommon* common, guint id, const GValue* value) {
  GstDebugCategory* category = common->category;
  switch (id) {
    case ZEM_NDI_PROP_NDI_NAME:
      g_free(common->ndiName);
      common->ndiName = g_value_dup_string(value);
      GST_DEBUG_OBJECT(object, "ndi_name set to %s", common->ndiName);
      return TRUE;
    case ZEM_NDI_PROP_RECEIVER_NDI_NAME:
      g_free(common->receiverNdiName);
      common->receiverNdiName = g_value_dup_string(value);
      return TRUE;
    case ZEM_NDI_PROP_CONNECT_TIMEOUT:
      common->connectTimeoutMs = g_value_get_uint(value);
      GST_DEBUG_OBJECT(object, "connect-timeout set to [%i] ms", int(common->connectTimeoutMs));
      return TRUE;
    case ZEM_NDI_PROP_TIMEOUT:
      common->timeoutMs = g_value_get_uint(value);
      GST_DEBUG_OBJECT(object, "receive-timeout set to [%i] ms", int(common->timeoutMs));
      return TRUE;
    default: return FALSE;
  }
}

// Mirrors the setter, with FALSE for ids it does not know. The value receives its own copy of a
// string, so a later change of the name does not affect it.
gboolean ndiutil_get_property(ZemNdiCommon* common, guint id, GValue* value) {
  switch (id) {
    case ZEM_NDI_PROP_NDI_NAME: g_value_set_string(value, common->ndiName); return TRUE;
    case ZEM_NDI_PROP_RECEIVER_NDI_NAME: g_value_set_string(value, common->receiverNdiName); return TRUE;
    case ZEM_NDI_PROP_CONNECT_TIMEOUT: g_value_set_uint(value, common->connectTimeoutMs); return TRUE;
    case ZEM_NDI_PROP_TIMEOUT: g_value_set_uint(value, common->timeoutMs); return TRUE;
    default: return FALSE;
  }
}

// Registers each enum type on first use and returns the same one afterwards. The lock keeps two
// elements whose classes are set up at the same time from registering a type name twice.
GType ndiutil_timestamp_mode_type(gboolean audio) {
  static GType video = 0, sound = 0;
  static GMutex lock;
  g_mutex_lock(&lock);
  // A reference, so that the assignment below fills the static variable itself and later calls
  // find it.
  GType& type = audio ? sound : video;
  if (!type) {
    // Static because GLib keeps using the table after registration instead of copying it. The
    // entry with null names ends the list.
    static const GEnumValue videoValues[] = {{0, "received-time", "received-time"},
                                             {1, "timecode", "timecode"},
                                             {2, "timestamp", "timestamp"},
                                             {3, "auto", "auto"},
                                             {0, nullptr, nullptr}};
    static const GEnumValue audioValues[] = {{0, "received-time", "receive-time"},
                                             {1, "timecode", "timecode"},
                                             {2, "timestamp", "timestamp"},
                                             {3, "auto", "auto"},
                                             {0, nullptr, nullptr}};
    type = g_enum_register_static(audio ? "audio-timestamp-mode" : "timestamp-mode", audio ? audioValues : videoValues);
  }
  g_mutex_unlock(&lock);
  return type;
}

// The lookup and the registration happen under one lock, so concurrent callers cannot both find
// the name absent. A plug-in already in the registry counts as success and is not registered
// again.
gboolean ndiutil_register_plugin(const char* name, const char* description, GstPluginInitFunc init) {
  static GMutex lock;
  g_mutex_lock(&lock);
  GstPlugin* existing = gst_registry_find_plugin(gst_registry_get(), name);
  gboolean registered = existing != nullptr;
  // The lookup returned a reference of its own; only its presence mattered.
  if (existing) gst_object_unref(existing);
  // The core refuses a plug-in that claims a newer version than its own.
  if (!registered) {
    registered = gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, name, description, init, "24.02.02",
                                            "LGPL", "zemndi", "zemndi", "ZEM");
  }
  g_mutex_unlock(&lock);
  return registered;
}
