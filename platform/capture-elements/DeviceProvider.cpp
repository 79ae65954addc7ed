// The stand-in device provider: announces the fixture's cameras, sound
// inputs and monitors to the framework's device monitor the way a real
// provider announces the machine's devices, and follows changes of the
// fixture while it is started.
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "QorCaptureElements.h"
#include "StandinDevices.h"
#include "qor/GstRef.h"

namespace korr::qor::platform::standin {

std::optional<std::string> readDeviceFixtureText() {
  const char* path = std::getenv(kDevicesVariable);
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<FixtureDevice> parseDeviceFixture(const std::string& text) {
  std::vector<FixtureDevice> devices;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string fields[5];
    size_t from = 0;
    bool complete = true;
    for (auto& field : fields) {
      const size_t tab = line.find('\t', from);
      if (tab == std::string::npos) {
        complete = false;
        break;
      }
      field = line.substr(from, tab - from);
      from = tab + 1;
    }
    if (!complete || fields[0].empty() || fields[1].empty() || fields[2].empty()) continue;
    devices.push_back(
        {fields[0], fields[1], fields[2], fields[3], fields[4] == "-" ? "" : fields[4], line.substr(from)});
  }
  return devices;
}

std::vector<FixtureDevice> readDeviceFixture() {
  auto text = readDeviceFixtureText();
  return text ? parseDeviceFixture(*text) : std::vector<FixtureDevice>{};
}

bool fixtureHasDevice(const char* factory, const char* property, const char* value) {
  if (!value) return false;
  for (const auto& device : readDeviceFixture())
    if (device.factory == factory && device.property == property && device.value == value) return true;
  return false;
}

bool applySelectingProperty(GstElement* element, const FixtureDevice& device) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), device.property.c_str());
  if (!spec || !(spec->flags & G_PARAM_WRITABLE)) return false;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  bool ok = true;
  if (spec->value_type == G_TYPE_STRING) {
    // Device paths and ids are taken byte for byte, blanks, quotes and
    // backslashes included: no serialised form stands in between.
    g_value_set_string(&value, device.value.c_str());
  } else {
    ok = gst_value_deserialize(&value, device.value.c_str());
  }
  if (ok) g_object_set_property(G_OBJECT(element), device.property.c_str(), &value);
  g_value_unset(&value);
  return ok;
}

namespace {

// ---- the device

struct QorStandinDevice {
  GstDevice parent;
  FixtureDevice* entry;
};
struct QorStandinDeviceClass {
  GstDeviceClass parent;
};
G_DEFINE_TYPE(QorStandinDevice, qor_standin_device, GST_TYPE_DEVICE)

QorStandinDevice* standinDevice(gpointer object) { return reinterpret_cast<QorStandinDevice*>(object); }

GstElement* deviceCreateElement(GstDevice* base, const gchar* name) {
  const FixtureDevice& entry = *standinDevice(base)->entry;
  gst::ElementRef element = gst::retain(gst_element_factory_make(entry.factory.c_str(), name));
  if (!element || !applySelectingProperty(element.get(), entry)) return nullptr;
  // The framework expects a new element to be floating, as a factory makes it.
  GstElement* created = element.release();
  g_object_force_floating(G_OBJECT(created));
  return created;
}

void deviceFinalize(GObject* object) {
  delete standinDevice(object)->entry;
  G_OBJECT_CLASS(qor_standin_device_parent_class)->finalize(object);
}

void qor_standin_device_class_init(QorStandinDeviceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = deviceFinalize;
  GST_DEVICE_CLASS(klass)->create_element = deviceCreateElement;
}

void qor_standin_device_init(QorStandinDevice*) {}

// A device of our own (not floating); none when its fields do not read.
gst::Ref<GstDevice> makeDevice(const FixtureDevice& entry) {
  const gst::StructureRef properties = gst::adopt(
      entry.properties.empty() ? gst_structure_new_empty("properties")
                               : gst_structure_from_string(("properties, " + entry.properties).c_str(), nullptr));
  if (!properties) return nullptr;
  const bool video =
      entry.classes.find("Video") != std::string::npos || entry.classes.find("Monitor") != std::string::npos;
  const gst::CapsRef caps = gst::adopt(gst_caps_new_empty_simple(video ? "video/x-raw" : "audio/x-raw"));
  auto device = gst::retain(static_cast<GstDevice*>(
      g_object_new(qor_standin_device_get_type(), "display-name", entry.name.c_str(), "device-class",
                   entry.classes.c_str(), "caps", caps.get(), "properties", properties.get(), nullptr)));
  standinDevice(device.get())->entry = new FixtureDevice(entry);
  return device;
}

// ---- the provider

// Announced devices with the fixture entries they came from, and the thread
// that watches the fixture while the provider is started. Only the watcher
// touches the announced devices while it runs (start and stop run before and
// after it), so the lock guards the stop request alone and no lock of ours is
// held while the framework handles an announcement.
struct ProviderState {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watcher;
  std::string seenText;
  std::vector<std::pair<FixtureDevice, gst::Ref<GstDevice>>> announced;
};

struct QorStandinDeviceProvider {
  GstDeviceProvider parent;
  ProviderState* state;
};
struct QorStandinDeviceProviderClass {
  GstDeviceProviderClass parent;
};
G_DEFINE_TYPE(QorStandinDeviceProvider, qor_standin_device_provider, GST_TYPE_DEVICE_PROVIDER)

QorStandinDeviceProvider* standinProvider(gpointer object) {
  return reinterpret_cast<QorStandinDeviceProvider*>(object);
}

// How often the watcher looks at the fixture: quick enough that a test sees
// a change within a few tens of milliseconds, rare enough to cost nothing.
constexpr auto kFixturePoll = std::chrono::milliseconds(20);

// Brings the announced devices in line with the fixture text: removals first,
// then additions in fixture order, as a real provider reports a device that
// changed as one that went and one that came.
void syncDevices(GstDeviceProvider* provider, ProviderState& state, const std::string& text) {
  const auto wanted = parseDeviceFixture(text);
  for (auto it = state.announced.begin(); it != state.announced.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
      gst_device_provider_device_remove(provider, it->second.get());
      it = state.announced.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& entry : wanted) {
    const bool known = std::any_of(state.announced.begin(), state.announced.end(),
                                   [&](const auto& announced) { return announced.first == entry; });
    if (known) continue;
    gst::Ref<GstDevice> device = makeDevice(entry);
    if (!device) continue;
    gst_device_provider_device_add(provider, device.get());
    state.announced.emplace_back(entry, std::move(device));
  }
  state.seenText = text;
}

void watchFixture(GstDeviceProvider* provider, ProviderState* state) {
  std::unique_lock lock(state->lock);
  while (!state->wake.wait_for(lock, kFixturePoll, [state] { return state->stopping; })) {
    lock.unlock();
    const std::string text = readDeviceFixtureText().value_or("");
    if (text != state->seenText) syncDevices(provider, *state, text);
    lock.lock();
  }
}

GList* providerProbe(GstDeviceProvider*) {
  GList* devices = nullptr;
  // The framework takes each device's reference over.
  for (const auto& entry : readDeviceFixture())
    if (gst::Ref<GstDevice> device = makeDevice(entry)) devices = g_list_append(devices, device.release());
  return devices;
}

gboolean providerStart(GstDeviceProvider* provider) {
  ProviderState& state = *standinProvider(provider)->state;
  state.stopping = false;
  // The devices present at the start are announced before the start
  // returns, as the monitor expects of a provider.
  syncDevices(provider, state, readDeviceFixtureText().value_or(""));
  state.watcher = std::thread(watchFixture, provider, &state);
  return TRUE;
}

void providerStop(GstDeviceProvider* provider) {
  ProviderState& state = *standinProvider(provider)->state;
  {
    std::lock_guard lock(state.lock);
    state.stopping = true;
  }
  state.wake.notify_all();
  if (state.watcher.joinable()) state.watcher.join();
  // The framework drops its own list of devices after this, without
  // announcing their removal.
  state.announced.clear();
  state.seenText.clear();
}

void providerFinalize(GObject* object) {
  delete standinProvider(object)->state;
  G_OBJECT_CLASS(qor_standin_device_provider_parent_class)->finalize(object);
}

void qor_standin_device_provider_class_init(QorStandinDeviceProviderClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = providerFinalize;
  auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = providerProbe;
  providerClass->start = providerStart;
  providerClass->stop = providerStop;
  gst_device_provider_class_set_static_metadata(
      providerClass, "Stand-in capture device provider", "Source/Video/Audio/Monitor",
      "Lists the stand-in machine's cameras, sound inputs and monitors", "Corvant");
}

void qor_standin_device_provider_init(QorStandinDeviceProvider* self) { self->state = new ProviderState; }

}  // namespace

bool registerStandinDeviceProvider() {
  for (const char* name :
       {kDeviceProviderName, "ksdeviceprovider", "wasapideviceprovider", "d3d11screencapturedeviceprovider"}) {
    if (GstDeviceProviderFactory* existing = gst_device_provider_factory_find(name)) {
      gst_object_unref(existing);
      return false;
    }
  }
  return gst_device_provider_register(nullptr, kDeviceProviderName, GST_RANK_PRIMARY,
                                      qor_standin_device_provider_get_type());
}

}  // namespace korr::qor::platform::standin
