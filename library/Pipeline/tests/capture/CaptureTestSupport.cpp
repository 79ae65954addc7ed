#include "CaptureTestSupport.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>

#include "QorCaptureElements.h"
#include "WindowsStandin.h"

extern char** environ;

namespace capturetest {

namespace gst = korr::qor::gst;

namespace {

// Empty until CaptureEnvironment::SetUp fills it.
std::string fixturePath;

// The stand-in desktop every capture test starts with: two monitors, no
// windows, the stand-in capture elements registered, and NDI elements that
// only take the properties the NDI fragments write.
class CaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto folder = gst::adopt(g_dir_make_tmp("qor-capture-XXXXXX", nullptr));
    ASSERT_NE(folder, nullptr);
    fixturePath = std::string(folder.get()) + "/windows.txt";
    setenv(korr::qor::platform::standin::kWindowsFixtureVariable, fixturePath.c_str(), 1);
    setenv(korr::qor::platform::standin::kMonitorsVariable, "1920x1080,1280x720", 1);
    // Writes the header line alone, so the file exists and lists no window.
    writeWindows({});
    korr::qor::platform::registerCaptureElements();
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only an empty folder. The folder is the path up to
    // its last slash.
    g_unlink(fixturePath.c_str());
    g_rmdir(fixturePath.substr(0, fixturePath.rfind('/')).c_str());
  }
};

// Runs during static initialisation, so the environment is known before the tests start.
// GoogleTest takes ownership of the object.
const auto* environment = ::testing::AddGlobalTestEnvironment(new CaptureEnvironment);

// The first element made by the factory of that name.
gst::ElementRef byFactory(GstElement* pipeline, const char* factoryName) {
  gst::ElementRef found;
  auto it = gst::adopt(gst_bin_iterate_recurse(GST_BIN(pipeline)));
  GValue item = G_VALUE_INIT;
  // Ends at the first match, and on any iterator result other than OK.
  while (!found && gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0) found = gst::retain(element);
    // Drops the reference the value holds but keeps its type for the next turn, which is why a
    // match is retained separately.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  return found;
}

}  // namespace

void writeWindows(const std::vector<FixtureWindow>& windows) {
  // Set on each call because removeWindows may have left the variable pointing at the missing
  // file.
  setenv(korr::qor::platform::standin::kWindowsFixtureVariable, fixturePath.c_str(), 1);
  std::ofstream out(fixturePath, std::ios::binary | std::ios::trunc);
  // Fields are parted by tabs, so a title may hold spaces, as in "Deck - Slide 1".
  out << "# handle\tpid\tsize\tflags\ttitle\n";
  for (const auto& w : windows)
    out << w.handle << '\t' << w.pid << '\t' << w.size << '\t' << w.flags << '\t' << w.title << '\n';
}

void removeWindows() {
  setenv(korr::qor::platform::standin::kWindowsFixtureVariable, (fixturePath + ".missing").c_str(), 1);
}

RunningApp::RunningApp() {
  folder = gst::adopt(g_dir_make_tmp("qor-app-XXXXXX", nullptr)).get();
  // The test process's own id makes the name: id 4242 gives QorFixtureApp4242.exe.
  executableName = "QorFixtureApp" + std::to_string(getpid()) + ".exe";
  const std::string path = folder + "/" + executableName;
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    // The enclosing block closes the copy before it is started, as Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
  }
  g_chmod(path.c_str(), 0755);
  // A bound on its life: if the test process dies without calling stop, the copy of sleep ends by
  // itself after a minute.
  char seconds[] = "60";
  char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
  // No descriptor goes along: an inherited pipe (the test runner's output, a
  // death test's) would keep its reader waiting for as long as it lives.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  // On failure processId stays 0, which callers can check through pid().
  if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ) == 0)
    processId = static_cast<uint32_t>(child);
  posix_spawn_file_actions_destroy(&actions);
}

RunningApp::~RunningApp() {
  stop();
  g_unlink((folder + "/" + executableName).c_str());
  g_rmdir(folder.c_str());
}

void RunningApp::stop() {
  // Zero must not reach kill, where it would mean the caller's whole process group.
  if (processId) {
    kill(static_cast<pid_t>(processId), SIGKILL);
    // Reaps the child, so no zombie keeps the process id in use.
    waitpid(static_cast<pid_t>(processId), nullptr, 0);
  }
  // Makes a second call, such as the destructor's after an explicit stop, do nothing.
  processId = 0;
}

Parsed::Parsed(const std::string& description) {
  gst::ErrorRef error;
  // gst_parse_launch may return a pipeline and set an error as well, so both are kept and callers
  // check error() apart from get().
  pipeline = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  if (error) errorText = error->message;
}

Parsed::~Parsed() {
  // GStreamer requires an element to be in the NULL state before its last reference goes.
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

std::string Parsed::factoryOf(const char* name) const {
  // A description of one element parses into that element itself and not into a bin, so there
  // would be nothing to search.
  if (!pipeline || !GST_IS_BIN(pipeline.get())) return "";
  auto element = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
  if (!element) return "";
  GstElementFactory* factory = gst_element_get_factory(element.get());
  return factory ? GST_OBJECT_NAME(factory) : "";
}

std::string Parsed::property(const char* name, const char* property) const {
  if (!pipeline || !GST_IS_BIN(pipeline.get())) return "<no pipeline>";
  auto element = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
  // The fallback for elements the branch leaves unnamed: "multifilesrc" finds the feeder of a
  // sound file.
  if (!element) element = byFactory(pipeline.get(), name);
  if (!element) return "<no element>";
  // Looked up first so that an unknown property gives a readable text in the failed comparison.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), property);
  std::string text = "<no property>";
  if (spec) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_object_get_property(G_OBJECT(element.get()), property, &value);
    if (G_VALUE_HOLDS_STRING(&value)) {
      text = g_value_get_string(&value) ? g_value_get_string(&value) : "<null>";
    } else if (G_VALUE_HOLDS_ENUM(&value)) {
      GEnumValue* entry = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)), g_value_get_enum(&value));
      text = entry ? entry->value_nick : "<bad enum>";
    } else if (G_VALUE_HOLDS_BOOLEAN(&value)) {
      text = g_value_get_boolean(&value) ? "true" : "false";
    } else {
      // Numbers take this way: an unsigned 16385 reads "16385", and the double 0.4 reads
      // "0.40000000000000002".
      auto serialised = gst::adopt(gst_value_serialize(&value));
      text = serialised ? serialised.get() : "<unserialisable>";
    }
    g_value_unset(&value);
  }
  return text;
}

std::vector<std::string> Parsed::factories() const {
  std::vector<std::string> out;
  if (pipeline && GST_IS_BIN(pipeline.get())) {
    auto it = gst::adopt(gst_bin_iterate_recurse(GST_BIN(pipeline.get())));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
      if (GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item))))
        out.push_back(GST_OBJECT_NAME(factory));
      g_value_reset(&item);
    }
    g_value_unset(&item);
  } else if (pipeline) {
    if (GstElementFactory* factory = gst_element_get_factory(pipeline.get())) out.push_back(GST_OBJECT_NAME(factory));
  }
  return out;
}

std::string listerForm(const std::string& value) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  g_value_set_string(&v, value.c_str());
  auto serialised = gst::adopt(gst_value_serialize(&v));
  g_value_unset(&v);
  std::string out;
  for (const char* c = serialised.get(); c && *c; ++c)
    if (*c != '"') out += *c;
  return out;
}

}  // namespace capturetest
