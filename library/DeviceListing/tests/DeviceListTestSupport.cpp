/*
 * Gives the lister tests a controlled machine: a temporary device file, named by an environment
 * variable, stands in for real hardware. A global test environment sets this up before the first
 * test, and writeDevices then rewrites the file through the shared fixturePath, so it works only
 * after that setup.
 */
#include "DeviceListTestSupport.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "QorCaptureElements.h"
#include "qortest/EnvGuard.h"
#include "qortest/Process.h"

namespace devicetest {
namespace {

std::string fixturePath;

class DeviceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<qortest::TempDir>();
    fixturePath = folder->file("devices.txt");
    // Set once, before any thread starts: the provider's watcher and the
    // capture elements read it.
    variable = std::make_unique<qortest::EnvGuard>(korr::qor::platform::standin::kDevicesVariable, fixturePath.c_str());
    writeDevices({});
    korr::qor::platform::registerCaptureElements();
    // The machine's own providers (sound servers, cameras) leave the monitor:
    // it takes only providers of a rank above none, and the stand-in machine
    // has only the fixture's devices.
    GList* providers = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    for (GList* item = providers; item; item = item->next) {
      auto* feature = GST_PLUGIN_FEATURE(item->data);
      if (g_strcmp0(gst_plugin_feature_get_name(feature), korr::qor::platform::standin::kDeviceProviderName) != 0)
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(providers);
  }
  void TearDown() override {
    variable.reset();
    folder.reset();
  }

 private:
  std::unique_ptr<qortest::TempDir> folder;
  std::unique_ptr<qortest::EnvGuard> variable;
};

// Runs during static initialisation, before the tests start; the framework takes ownership of the
// object and deletes it.
const auto* environment = ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);

}  // namespace

void writeDevices(const std::vector<Device>& devices) {
  const std::string next = fixturePath + ".next";
  {
    // The inner scope closes the stream, so all rows are on disk before the rename.
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << "# classes\tfactory\tproperty\tvalue\tfields\tname\n";
    for (const auto& d : devices)
      out << d.classes << '\t' << d.factory << '\t' << d.property << '\t' << d.value << '\t' << d.fields << '\t'
          << d.name << '\n';
  }
  // A failed assertion returns only from this function; the calling test runs on.
  ASSERT_EQ(std::rename(next.c_str(), fixturePath.c_str()), 0);
}

std::string idOf(const std::string& value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  g_value_set_string(&v, value.c_str());
  gchar* text = gst_value_serialize(&v);
  g_value_unset(&v);
  std::string out = text ? text : "";
  g_free(text);
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

DefaultContextThread::DefaultContextThread() : loop(g_main_loop_new(nullptr, FALSE)) {
  // The constructor waits until the loop runs, because a quit issued before g_main_loop_run would
  // be lost and the destructor's join would hang.
  runner = std::thread([this] { g_main_loop_run(loop); });
  while (!g_main_loop_is_running(loop)) g_usleep(1000);
}

DefaultContextThread::~DefaultContextThread() {
  g_main_loop_quit(loop);
  // Joining before the unref keeps the loop alive while its thread still uses it.
  runner.join();
  g_main_loop_unref(loop);
}

}  // namespace devicetest
