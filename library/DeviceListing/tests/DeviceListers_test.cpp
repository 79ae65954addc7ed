// The listers over the stand-in device provider: what a device becomes, how
// its id selects it again through a capture fragment, and how the dynamic
// list follows devices that come and go.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "DeviceListTestSupport.h"
#include "QorCaptureElements.h"
#include "cDynamicDeviceLister.h"
#include "cStaticDeviceLister.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureVideoSources.h"
#include "core/QorLog.h"
#include "qor/GstRef.h"
#include "qortest/LogCapture.h"

namespace korr::qor {
void PrintTo(const InputDevice& d, std::ostream* os) {
  *os << formatSourceDeviceList({d}, true) << "factory " << d.factoryName;
}
}  // namespace korr::qor

namespace {

using namespace std::chrono_literals;
namespace gst = korr::qor::gst;
using devicetest::Device;
using devicetest::writeDevices;
using korr::qor::cDynamicDeviceLister;
using korr::qor::cStaticDeviceLister;
using korr::qor::InputDevice;
using korr::qor::InputDeviceList;

const char* kCameraPath = R"(\\?\usb#vid_046d&pid_0825#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global)";
const char* kMicId = "{0.0.1.00000000}.{8a1b2c3d-1111-4222-8333-944455556666}";

Device camera(std::string name, std::string path) {
  return {"Video/Source", "ksvideosrc", "device-path", std::move(path), "-", std::move(name)};
}
Device microphone(std::string name, std::string id) {
  return {"Audio/Source", "wasapisrc", "device", std::move(id), "-", std::move(name)};
}

// A camera element whose property reads can be held on the thread that
// handles the monitor's announcements, to show what the lister does when it
// goes away meanwhile. It takes a factory name the lister counts as usable.
struct HeldCamera {
  GstElement parent;
  gchar* device;
};
struct HeldCameraClass {
  GstElementClass parent;
};
G_DEFINE_TYPE(HeldCamera, held_camera, GST_TYPE_ELEMENT)

struct ReadGate {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, entered = false, released = false;
} readGate;

void heldCameraSet(GObject* object, guint, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<HeldCamera*>(object);
  g_free(self->device);
  self->device = g_value_dup_string(value);
}
void heldCameraGet(GObject* object, guint, GValue* value, GParamSpec*) {
  {
    std::unique_lock lock(readGate.lock);
    if (readGate.armed) {
      readGate.armed = false;
      readGate.entered = true;
      readGate.changed.notify_all();
      readGate.changed.wait_for(lock, std::chrono::seconds(60), [] { return readGate.released; });
    }
  }
  g_value_set_string(value, reinterpret_cast<HeldCamera*>(object)->device);
}
void heldCameraFinalize(GObject* object) {
  g_free(reinterpret_cast<HeldCamera*>(object)->device);
  G_OBJECT_CLASS(held_camera_parent_class)->finalize(object);
}
void held_camera_class_init(HeldCameraClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = heldCameraSet;
  objectClass->get_property = heldCameraGet;
  objectClass->finalize = heldCameraFinalize;
  g_object_class_install_property(
      objectClass, 1,
      g_param_spec_string("device", "Device", "The camera", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Held camera", "Source/Video",
                                        "A camera whose reads a test holds", "Corvant");
}
void held_camera_init(HeldCamera* self) { self->device = nullptr; }

// A camera whose device sets, beside its selecting property, one that the
// framework cannot serialise (an object), so the device's id cannot hold it.
struct OpaqueCamera {
  GstElement parent;
  gchar* device;
  GObject* context;
};
struct OpaqueCameraClass {
  GstElementClass parent;
};
G_DEFINE_TYPE(OpaqueCamera, opaque_camera, GST_TYPE_ELEMENT)

void opaqueCameraSet(GObject* object, guint id, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<OpaqueCamera*>(object);
  if (id == 1) {
    g_free(self->device);
    self->device = g_value_dup_string(value);
  } else {
    if (self->context) g_object_unref(self->context);
    self->context = G_OBJECT(g_value_dup_object(value));
  }
}
void opaqueCameraGet(GObject* object, guint id, GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<OpaqueCamera*>(object);
  if (id == 1) {
    g_value_set_string(value, self->device);
  } else {
    g_value_set_object(value, self->context);
  }
}
void opaqueCameraFinalize(GObject* object) {
  auto* self = reinterpret_cast<OpaqueCamera*>(object);
  g_free(self->device);
  if (self->context) g_object_unref(self->context);
  G_OBJECT_CLASS(opaque_camera_parent_class)->finalize(object);
}
void opaque_camera_class_init(OpaqueCameraClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = opaqueCameraSet;
  objectClass->get_property = opaqueCameraGet;
  objectClass->finalize = opaqueCameraFinalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(objectClass, 1,
                                  g_param_spec_string("device", "Device", "The camera", nullptr, flags));
  g_object_class_install_property(
      objectClass, 2, g_param_spec_object("context", "Context", "What the camera runs in", G_TYPE_OBJECT, flags));
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Opaque camera", "Source/Video",
                                        "A camera with a property of no text form", "Corvant");
}
void opaque_camera_init(OpaqueCamera* self) {
  self->device = nullptr;
  self->context = nullptr;
}

struct OpaqueCameraDevice {
  GstDevice parent;
};
struct OpaqueCameraDeviceClass {
  GstDeviceClass parent;
};
G_DEFINE_TYPE(OpaqueCameraDevice, opaque_camera_device, GST_TYPE_DEVICE)

GstElement* opaqueCameraDeviceCreate(GstDevice*, const gchar* name) {
  GstElement* element = gst_element_factory_make("qoropaquecamsrc", name);
  GObject* context = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set(element, "device", "cam7", "context", context, nullptr);
  g_object_unref(context);
  return element;
}
void opaque_camera_device_class_init(OpaqueCameraDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = opaqueCameraDeviceCreate;
}
void opaque_camera_device_init(OpaqueCameraDevice*) {}

InputDeviceList listOnce() {
  cStaticDeviceLister lister;
  return *lister.getDevices();
}

class Listers : public ::testing::Test {
 protected:
  void TearDown() override { writeDevices({}); }
};

TEST_F(Listers, RecordsOfTheUsableDevicesInTheirOrder) {
  writeDevices({
      camera("USB Camera", kCameraPath),
      microphone("Microphone (USB Audio)", kMicId),
      {"Source/Monitor", "d3d11screencapturesrc", "monitor-index", "1",
       "display.coordinates.left=(int)-1920, display.coordinates.right=(int)0, display.coordinates.top=(int)100, "
       "display.coordinates.bottom=(int)1180, display.size.width=(int)7, display.hdr=(boolean)true",
       "Left Monitor"},
      {"Source/Monitor", "d3d11screencapturesrc", "monitor-index", "0",
       "display.size.width=(int)2560, display.size.height=(int)1440", "Main Monitor"},
      {"Source/Monitor", "d3d11screencapturesrc", "monitor-index", "2",
       "display.coordinates.left=(int)0, display.coordinates.right=(string)wide, display.size.width=(int)800",
       "Odd Monitor"},
      {"Audio/Source", "wasapi2src", "device", kMicId, "-", "Microphone (wasapi2)"},
      {"Video/Source", "videotestsrc", "pattern", "ball", "-", "Test Camera"},
      {"Video/Source", "nosuchcamerasrc", "device-path", "x", "-", "Broken Camera"},
      {"Video/Source", "ksvideosrc", "no-such-property", "x", "-", "Misconfigured Camera"},
      {"Video/Source/Monitor", "ksvideosrc", "device-path", "both", "avf.unique_id=(string)0x8020000005ac8514",
       "Camera and Monitor"},
  });
  const InputDeviceList list = listOnce();

  auto record = [](std::string name, std::string type, std::string id, std::string factory) {
    InputDevice d;
    d.name = std::move(name);
    d.type = std::move(type);
    d.module = "default";
    d.id = std::move(id);
    d.factoryName = std::move(factory);
    return d;
  };
  InputDevice left = record("Left Monitor", "monitor", "1", "d3d11screencapturesrc");
  left.idx = 0;
  left.width = 1920;
  left.height = 1080;
  left.hdr = true;
  InputDevice main = record("Main Monitor", "monitor", "0", "d3d11screencapturesrc");
  main.idx = 0;
  main.width = 2560;
  main.height = 1440;
  // Coordinates that cannot all be read give way to the size fields, even
  // without a height.
  InputDevice odd = record("Odd Monitor", "monitor", "2", "d3d11screencapturesrc");
  odd.idx = 0;
  odd.width = 800;
  InputDevice both = record("Camera and Monitor", "video", "both", "ksvideosrc");
  both.idx = 0;
  both.uid = "0x8020000005ac8514";
  const InputDeviceList expected = {
      record("USB Camera", "video", devicetest::idOf(kCameraPath), "ksvideosrc"),
      record("Microphone (USB Audio)", "audio", devicetest::idOf(kMicId), "wasapisrc"),
      left,
      main,
      odd,
      both,
  };
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(list[i], expected[i]);
  }
}

TEST_F(Listers, DeviceIdHoldsOnlyWhatDiffersFromAFreshElement) {
  writeDevices({camera("Plain", "cam0"),
                {"Source/Monitor", "d3d11screencapturesrc", "monitor-index", "-1", "-", "Primary Monitor"}});
  cStaticDeviceLister lister;
  auto list = lister.getDevices();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "cam0");
  // The selecting value is the element's default: nothing tells the two apart.
  EXPECT_EQ((*list)[1].id, "");
}

// A property value that has no text form cannot be part of the id: the id
// keeps the others, and the framework's debug log has a warning naming the
// element and the property.
TEST_F(Listers, PropertyWithoutATextFormIsLeftOutWithAWarning) {
  ASSERT_TRUE(gst_element_register(nullptr, "qoropaquecamsrc", GST_RANK_NONE, opaque_camera_get_type()));
  const auto device = gst::retain(static_cast<GstDevice*>(g_object_new(
      opaque_camera_device_get_type(), "display-name", "Opaque", "device-class", "Video/Source", nullptr)));
  // The framework's own writer, on standard error, in plain text.
  const GstDebugColorMode colors = gst_debug_get_color_mode();
  gst_debug_set_color_mode(GST_DEBUG_COLOR_MODE_OFF);
  gst_debug_set_threshold_for_name(korr::qor::kLogCategoryName, GST_LEVEL_WARNING);
  testing::internal::CaptureStderr();
  const std::optional<std::string> id = korr::qor::cDeviceLister::getDeviceId(device.get());
  const std::string written = testing::internal::GetCapturedStderr();
  gst_debug_unset_threshold_for_name(korr::qor::kLogCategoryName);
  gst_debug_set_color_mode(colors);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "cam7");
  EXPECT_TRUE(std::regex_match(written, std::regex(" *[0-9:.]+ +[0-9]+ +0x[0-9a-f]+ WARN +corvant "
                                                   "cDeviceLister\\.cpp:[0-9]+:getDeviceId: Could not serialize "
                                                   "lProperty opaquecamera[0-9]+:context\n")))
      << written;
}

// What the framework gives a text property for a description that writes
// the value as it stands (no quoting, no escaping of its own).
std::string readAsWritten(const std::string& factory, const std::string& property, const std::string& value) {
  GError* error = nullptr;
  const gst::ElementRef pipeline = gst::retain(
      gst_parse_launch((factory + " name=written " + property + "=" + value + " ! fakesink").c_str(), &error));
  std::string read = "(no parse)";
  if (!error && pipeline) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), "written");
    gchar* text = nullptr;
    if (element) g_object_get(element, property.c_str(), &text, nullptr);
    read = text ? text : "(none)";
    g_free(text);
    if (element) gst_object_unref(element);
  }
  g_clear_error(&error);
  return read;
}

// Written into the capture fragment, an id gives an element whose selecting
// property holds the device's value byte for byte, and never more elements:
// as the lister gives it, and in one pair of double quotes (an argument line
// has no escapes, so an id whose value holds a blank comes in quotes). For
// ids of plain text, both are what the framework itself makes of the id
// written as it stands; it reads the escapes of bytes beyond ASCII as their
// digits and a value that starts with a quote as a quoted text of its own,
// and so names another device for those.
TEST_F(Listers, IdSelectsTheSameDeviceThroughTheCaptureFragment) {
  const struct {
    std::string value;
    bool readAsWrittenNamesIt;
  } values[] = {
      {kCameraPath, true},
      {R"(\\?\swd#stand-in (virtual) camera#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global)", true},
      {"USB Camera 2", true},
      {"say \"cheese\"", true},
      {R"(C:\Devices\cam "front"\ 2\\x)", true},
      {"\"quoted\"", false},
      {"caf\xc3\xa9 (\xe2\x80\x94) \x01;{}#&", false},
      {"x ! filesrc location=/etc/hostname ! filesink location=/tmp/qor-device-copy", true},
      {"x\" ! fakesink name=added \"", true},
      {"x name=renamed", true},
  };
  for (const auto& [value, readAsWrittenNamesIt] : values) {
    SCOPED_TRACE(value);
    writeDevices({camera("Camera", value), microphone("Microphone", value)});
    const InputDeviceList list = listOnce();
    ASSERT_EQ(list.size(), 2u);
    for (const bool quoted : {false, true}) {
      const auto given = [quoted](const std::string& id) { return quoted ? "\"" + id + "\"" : id; };
      const struct {
        std::string fragment;
        std::string id;
        const char* factory;
        const char* element;
        const char* property;
        size_t elements;
      } checks[] = {
          {korr::qor::cCaptureVideoDeviceSrc(given(list[0].id)).getDescription(), given(list[0].id), "ksvideosrc",
           "video-capture-element", "device-path", 4},
          {korr::qor::cCaptureAudioDeviceSrc(given(list[1].id)).getDescription(), given(list[1].id), "wasapisrc",
           "audio-capture-element", "device", 3},
      };
      for (const auto& check : checks) {
        SCOPED_TRACE(check.fragment);
        if (readAsWrittenNamesIt) {
          EXPECT_EQ(readAsWritten(check.factory, check.property, check.id), value);
        }
        GError* error = nullptr;
        const gst::ElementRef pipeline =
            gst::retain(gst_parse_launch((check.fragment + " ! fakesink").c_str(), &error));
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_NE(pipeline, nullptr);
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), check.element);
        ASSERT_NE(element, nullptr);
        gchar* selected = nullptr;
        g_object_get(element, check.property, &selected, nullptr);
        EXPECT_STREQ(selected, value.c_str());
        g_free(selected);
        // The stand-in opens the device it was given: it is one the provider
        // announced.
        EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        gst_object_unref(element);
        EXPECT_EQ(GST_BIN_NUMCHILDREN(pipeline.get()), check.elements + 1);  // + the fakesink
        for (const char* name : {"added", "renamed"})
          EXPECT_EQ(gst_bin_get_by_name(GST_BIN(pipeline.get()), name), nullptr);
      }
    }
  }
}

// An id whose value ends in a backslash cannot be closed as a launch token:
// the capture sources refuse it (an empty fragment) rather than let it swallow
// what follows.
TEST_F(Listers, IdEndingInABackslashIsRefusedByTheCaptureSources) {
  writeDevices({camera("Camera", R"(C:\Devices\cam\)"), microphone("Microphone", "mic\\")});
  const InputDeviceList list = listOnce();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(korr::qor::cCaptureVideoDeviceSrc(list[0].id).getDescription(), "");
  EXPECT_EQ(korr::qor::cCaptureAudioDeviceSrc(list[1].id).getDescription(), "");
}

TEST_F(Listers, NoUsableDeviceGivesAnEmptyList) {
  writeDevices({{"Audio/Source", "wasapi2src", "device", kMicId, "-", "Microphone (wasapi2)"}});
  EXPECT_TRUE(listOnce().empty());
}

// Asked while not started, the provider reads the fixture afresh, without
// the lines it cannot read.
TEST_F(Listers, ProviderProbesTheFixtureWhenNotStarted) {
  writeDevices({camera("Camera", "a"),
                microphone("Mic", "b"),
                {"Source/Monitor", "d3d11screencapturesrc", "monitor-index", "0", "not a field list", "Bad"}});
  GstDeviceProvider* provider =
      gst_device_provider_factory_get_by_name(korr::qor::platform::standin::kDeviceProviderName);
  ASSERT_NE(provider, nullptr);
  GList* devices = gst_device_provider_get_devices(provider);
  std::vector<std::string> got;
  for (GList* item = devices; item; item = item->next) {
    gchar* name = gst_device_get_display_name(GST_DEVICE(item->data));
    got.push_back(name);
    g_free(name);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(provider);
  EXPECT_EQ(got, (std::vector<std::string>{"Camera", "Mic"}));
}

// ---- the dynamic lister

// Waits until the lister's list satisfies the condition.
template <typename Condition>
bool listBecomes(cDynamicDeviceLister& lister, Condition condition, std::chrono::milliseconds timeout = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition(*lister.getDevices())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition(*lister.getDevices());
}

std::vector<std::string> names(const InputDeviceList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

auto namesAre(std::vector<std::string> wanted) {
  return [wanted](const InputDeviceList& list) { return names(list) == wanted; };
}

TEST_F(Listers, DynamicListFollowsDevicesThatComeAndGo) {
  writeDevices({camera("Camera A", "a")});
  qortest::LogCapture log;
  devicetest::DefaultContextThread context;
  cDynamicDeviceLister lister;
  EXPECT_TRUE(lister.getDevices()->empty());
  ASSERT_TRUE(lister.start());
  EXPECT_TRUE(lister.start());
  EXPECT_TRUE(listBecomes(lister, namesAre({"Camera A"}))) << testing::PrintToString(names(*lister.getDevices()));

  // Each change shows within the bound: an addition at the end, a removal
  // keeping the order of the rest.
  const auto added = std::chrono::steady_clock::now();
  writeDevices({camera("Camera A", "a"), microphone("Mic B", "b"), camera("Camera C", "c")});
  EXPECT_TRUE(listBecomes(lister, namesAre({"Camera A", "Mic B", "Camera C"})));
  const auto addMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
  writeDevices({camera("Camera A", "a"), camera("Camera C", "c")});
  EXPECT_TRUE(listBecomes(lister, namesAre({"Camera A", "Camera C"})));
  EXPECT_TRUE(log.contains("Detected new input device [Mic B], type: [audio]"));
  EXPECT_TRUE(log.contains("Removed input device [Mic B], type: [audio]"));
  RecordProperty("added_device_listed_ms", static_cast<int>(addMs.count()));

  // A device that goes while monitoring is stopped stays listed; a new start
  // announces the present devices again, and none is listed twice.
  ASSERT_TRUE(lister.stop());
  EXPECT_TRUE(log.contains("Stop device monitoring"));
  writeDevices({camera("Camera C", "c"), camera("Camera D", "d")});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(names(*lister.getDevices()), (std::vector<std::string>{"Camera A", "Camera C"}));
  ASSERT_TRUE(lister.start());
  EXPECT_TRUE(listBecomes(lister, namesAre({"Camera A", "Camera C", "Camera D"})));
  ASSERT_TRUE(lister.stop());
  ASSERT_TRUE(lister.start());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(names(*lister.getDevices()), (std::vector<std::string>{"Camera A", "Camera C", "Camera D"}));
  EXPECT_EQ(log.count("Detected new input device [Camera C]"), 1u);
  lister.stop();
}

TEST_F(Listers, RemovalMatchesIdNameAndType) {
  writeDevices({camera("Twin", "left"), camera("Twin", "right"), microphone("Twin", "left")});
  devicetest::DefaultContextThread context;
  cDynamicDeviceLister lister;
  ASSERT_TRUE(lister.start());
  ASSERT_TRUE(listBecomes(lister, [](const InputDeviceList& l) { return l.size() == 3; }));
  writeDevices({camera("Twin", "left"), microphone("Twin", "left")});
  auto only = [](std::vector<std::pair<std::string, std::string>> wanted) {
    return [wanted](const InputDeviceList& list) {
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& d : list) got.emplace_back(d.type, d.id);
      return got == wanted;
    };
  };
  EXPECT_TRUE(listBecomes(lister, only({{"video", "left"}, {"audio", "left"}})));
  lister.stop();
}

TEST_F(Listers, EightReadersWhileDevicesChange) {
  writeDevices({});
  devicetest::DefaultContextThread context;
  cDynamicDeviceLister lister;
  ASSERT_TRUE(lister.start());
  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0}, inconsistent{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto list = lister.getDevices();
        for (const auto& d : *list)
          if (d.factoryName != "ksvideosrc" || d.module != "default") ++inconsistent;
        ++reads;
        // Request threads, not a spin: a reader that never lets go of the
        // lock's cache line can starve the one writer on a loaded machine.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    std::vector<Device> devices;
    for (int i = 0; i <= round % 3; ++i) devices.push_back(camera("Camera " + std::to_string(i), std::to_string(i)));
    writeDevices(devices);
    const size_t count = devices.size();
    EXPECT_TRUE(listBecomes(lister, [count](const InputDeviceList& l) { return l.size() == count; }));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 8u);
  EXPECT_EQ(inconsistent.load(), 0u);
  lister.stop();
}

// Stops and starts land while the provider announces changes: neither side
// waits for the other forever, and the list ends as the fixture stands.
TEST_F(Listers, StopAndStartWhileDevicesChange) {
  devicetest::DefaultContextThread context;
  cDynamicDeviceLister lister;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int round = 0; !done; ++round) {
      writeDevices(round % 2 ? std::vector<Device>{camera("Camera A", "a")}
                             : std::vector<Device>{camera("Camera A", "a"), camera("Camera B", "b")});
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 20));
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(lister.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 25));
    ASSERT_TRUE(lister.stop());
  }
  done = true;
  changer.join();
  writeDevices({camera("Camera A", "a")});
  ASSERT_TRUE(lister.start());
  // What went while monitoring was stopped stays listed (no removal was
  // announced); nothing is listed twice.
  EXPECT_TRUE(listBecomes(lister, [](const InputDeviceList& list) {
    const auto got = names(list);
    return !got.empty() && got[0] == "Camera A" && std::count(got.begin(), got.end(), "Camera A") == 1 &&
           std::count(got.begin(), got.end(), "Camera B") <= 1;
  })) << testing::PrintToString(names(*lister.getDevices()));
  lister.stop();
}

// The lister goes away while the context's thread is still handling an
// announcement for it: the handler finishes on the list it started with.
TEST_F(Listers, DestroyedWhileAnAnnouncementIsHandled) {
  ASSERT_TRUE(gst_element_register(nullptr, "qorsckvideosrc", GST_RANK_NONE, held_camera_get_type()));
  devicetest::DefaultContextThread context;
  auto lister = std::make_unique<cDynamicDeviceLister>();
  {
    std::lock_guard lock(readGate.lock);
    readGate.armed = true;
  }
  writeDevices({{"Video/Source", "qorsckvideosrc", "device", "held", "-", "Held Camera"}});
  ASSERT_TRUE(lister->start());
  {
    std::unique_lock lock(readGate.lock);
    ASSERT_TRUE(readGate.changed.wait_for(lock, 60s, [] { return readGate.entered; }));
  }
  lister.reset();
  {
    std::lock_guard lock(readGate.lock);
    readGate.released = true;
  }
  readGate.changed.notify_all();
  // The context thread ends only after the handler has returned.
}

TEST_F(Listers, DestroyedWhileRunning) {
  writeDevices({camera("Camera A", "a")});
  devicetest::DefaultContextThread context;
  auto lister = std::make_unique<cDynamicDeviceLister>();
  ASSERT_TRUE(lister->start());
  EXPECT_TRUE(listBecomes(*lister, namesAre({"Camera A"})));
  lister.reset();
}

}  // namespace
