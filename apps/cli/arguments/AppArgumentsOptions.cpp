// The option table of the engine and its run through GLib's option parser.
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cAppArguments.h"
#include "core/QorLog.h"
#include "qor/GstRef.h"

namespace korr::qor {
namespace {

using Args = cAppArguments;

// Flags are written by GLib itself; every valued option goes through
// onOptionValue so integers and ports are range-checked.
struct Flag {
  // GLib stores a gboolean straight through the address of this field, so it has to be 32 bits
  // wide; runOptionParser asserts that at compile time.
  int32_t Args::*field;
};
// The target kinds hold a pointer to member rather than an address, so the static tables name
// fields without being tied to one cAppArguments object. The kind a row picks decides how
// onOptionValue converts the value.
struct Text {
  Args::Text Args::*field;
};
// For fields declared as std::string: a pointer to member has to match its field's type exactly.
// onOptionValue stores the value the same way as for Text.
struct OwnedText {
  std::string Args::*field;
};
// Takes the full signed 32-bit range, zero and negative numbers included; tighter limits of a
// single option are not applied at this level.
struct Integer {
  int32_t Args::*field;
};
// Takes 0 to 65535. The size of the web API port range uses this kind too, so it stands for a
// 16-bit number and not only for a port.
struct Port {
  uint16_t Args::*field;
};
using Target = std::variant<Flag, Text, OwnedText, Integer, Port>;

// One table row. entriesFor turns it into a GLib entry, and findOption finds it again by name when
// GLib calls back, so the name is written without leading dashes and has to be unique over all
// tables.
struct Option {
  const char* name;
  Target target;
  const char* help;
  // Placeholder printed after the option in the help; null prints none. It does not affect
  // parsing: whether a value is expected follows from target.
  const char* argText;
};

// The name forms the group's own help switch, so "source" answers to --help-source. The
// description heads that listing, and helpDescription is the text beside the switch in the general
// help.
struct Group {
  const char* name;
  const char* description;
  const char* helpDescription;
  std::span<const Option> options;
};

// These rows go into GLib's main group and are listed by plain --help; the tables below are listed
// under the switch of their group.
const Option kMainOptions[] = {
    {"version", Flag{&Args::version}, "Print version information and exit", nullptr},
    {"list-ndi-sources", Flag{&Args::listNdiSources}, "List NDI sources and exit", nullptr},
    {"list-source-devices", Flag{&Args::listSourceDevices}, "List audio and video sources devices and exit", nullptr},
    {"list-source-devices-print-format", Text{&Args::listSourceDevicesPrintFormat},
     "Specify the format used for devices listing. Default json.", "<json|plain>"},
    {"stats-print-format", Text{&Args::statsPrintFormat},
     "Specify the format used to output the statistics. Default plain", "<plain|json>"},
    {"list-windows", Flag{&Args::listWindows},
     "List available application windows, their label and window Id, and exit", nullptr},
    {"ndi-supported", Flag{&Args::ndiSupported},
     "Check for NDI availaibility. Exit with 0 if NDI is available and -1 otherwise.", nullptr},
    {"performance-test", Flag{&Args::performanceTest},
     "run performance test suite to evalute Corvant performance on your system. URL is mandatory for this command",
     nullptr},
    {"performance-test-cfg-file", Text{&Args::performanceTestCfgFile},
     "File to configure the performance test. If empty, use the default configuration", nullptr},
    {"performance-test-out-file", Text{&Args::performanceTestOutFile},
     "Filename where to write the performance test results. Default empty", "(<filename|auto|empty>)"},
    {"web-api-mode", Flag{&Args::webApiMode}, "Start the program in web API mode", nullptr},
    {"web-api-address", OwnedText{&Args::webApiAddress}, "The address to use for web-api mode. Default is 127.0.0.1.",
     nullptr},
    {"web-api-port", Port{&Args::webApiPort}, "The port to use for web-api mode.i Default is 53001", nullptr},
    {"web-api-port-range-size", Port{&Args::webApiPortRangeSize},
     "The port range size to use for web-api mode. Default is 9", nullptr},
};

// Several fields have two option names: video-source-type and video-source-module both write
// videoSourceType, and video-device-idx and video-source-id both write videoSourceId. When both
// names are given, the later one on the command line wins.
const Option kSourceOptions[] = {
    {"video-source-type", Text{&Args::videoSourceType}, "Video Source Type. Default monitor",
     "<monitor|window|ndi|input|test|blackmagic (mac only)>"},
    {"video-source-module", Text{&Args::videoSourceType}, "Video Source Module.",
     "<default|test|blackmagic (mac only)"},
    {"video-device-idx", Text{&Args::videoSourceId},
     "[Deprecated], use video-source-id instead] Video Monitor Index. Default 0.", "<id>"},
    {"video-source-id", Text{&Args::videoSourceId}, "Video source id. Default 0", "<id>"},
    {"video-source-name", Text{&Args::videoSourceName}, "Video source window Name. Default Empty", "<name>"},
    {"capture-cursor", Text{&Args::captureCursor}, "Capture mouse cursor. Default false", "<true|false>"},
    {"audio-source-type", Text{&Args::audioSourceType}, "Audio Input Type.",
     "<default|test|window|ndi|file|blackmagic (mac only)>"},
    {"audio-source-module", Text{&Args::audioSourceType}, "Audio Input Module.",
     "<default|test|window|ndi|file|blackmagic (mac only)>"},
    {"audio-source-id", Text{&Args::audioSourceId}, "Audio source ID. Default auto", "<id|auto>"},
    {"audio-source-name", Text{&Args::audioSourceName}, "Audio source window name. Default Empty", "<name>"},
    {"audio-source-file-path", Text{&Args::audioSourceFilePath}, "Audio source file path. Default Empty", "<name>"},
    {"audio-source-file-format", Text{&Args::audioSourceFileFormat}, "Audio file format. Default auto",
     "<auto|wav|mp4>"},
    {"exclude-app-audio", Text{&Args::excludeAppAudio},
     "Exclude application from desktop audio capture. Default 'Wendro live.exe'.",
     "<none|application executable name>"},
};

// Units differ between rows: bitrate is in kbps, the audio bitrates in bps. Sizes and framerate
// are text because they also accept "auto", and a framerate may be a fraction such as 30000/1001.
const Option kTargetOptions[] = {
    {"video-encoding-processing-unit", Text{&Args::videoEncodingProcessingUnit},
     "Preferred processing unit for video encoder. Default: auto.", "<auto|gpu|cpu>"},
    {"h264-encoder", Text{&Args::h264Encoder},
     "H.264 encoder to use: openh264 (CPU only), nvidia (if available - Windows only). Default: auto.",
     "<auto|nvidia|openh264>"},
    {"h265-encoder", Text{&Args::h265Encoder},
     "H.265 encoder to use: mediafoundation (if available - Windows only), nvidia (if available - Windows only), "
     "quicksync (if available - Windows only). Default: auto",
     "<auto|mediafoundation|nvidia|quicksync>"},
    {"video-codec", Text{&Args::videoCodec}, "Video codec. Default h264. h264 forced for RTMP.", "<h264|h265>"},
    {"bitrate", Integer{&Args::bitrate}, "Video encoder bitrate. Default 5000 kbps", "<kbps>"},
    {"framerate", Text{&Args::framerate},
     "The video framerate (i.e 60, 30, 30000/1001, etc.). Default to auto (currently 30fps). Note that this "
     "setting will be applied on the encoder, and when available, on the video source element as well.",
     "<auto|fps|fps-num/fps-denom>"},
    {"width", Text{&Args::width},
     "The video width. Default auto. 'auto' uses the display resolution if possible to set the width", "<pixels|auto>"},
    {"height", Text{&Args::height},
     "The video height. Default auto. 'auto' uses the display resolution if possible to set the height",
     "<pixels|auto>"},
    {"vertical-flip", Flag{&Args::verticalFlip}, "Apply a vertical flip on video frame", nullptr},
    {"audio-bitrate", Integer{&Args::audioBitrate}, "Audio bitrate (in bps) for Opus audio encoder. Default 64000",
     "<4000...650000>"},
    {"audio-bitrate-aac", Integer{&Args::audioBitrateAac},
     "Audio bitrate (in bps) for AAC audio encoder. Default 0 (auto)", "<bps>"},
    {"audio-codec", Text{&Args::audioCodec}, "Audio codec. Default opus. aac forced for RTMP", "<opus|aac>"},
    {"audio-num-channels", Integer{&Args::audioNumChannels}, "Target number of audio channels. Default 2. 0 for auto.",
     "<0|1...28>"},
    {"streaming-protocol", Text{&Args::streamingProtocol}, "Streaming protocol. Default auto",
     "<auto|rtsp|rtmp|srt|fake|play|snapshot>"},
    {"snapshot-path", Text{&Args::snapshotPath}, "Image path used for snapshots (single frame)", "<path\\to\\file>"},
    {"protocol", Text{&Args::protocol}, "Internet protocol for rtsp. Default tcp", "<tcp|udp>"},
};

// Words are stored as typed; audio-frame-size is checked for being a 32-bit number, not for being
// one of the listed sizes.
const Option kOpusOptions[] = {
    {"audio-bandwidth", Text{&Args::audioBandwidth}, "Audio Bandwidth for Opus audio encoder. Default fullband",
     "<narrowband|mediumband|wideband|superwideband|fullband|auto>"},
    {"audio-bitrate-type", Text{&Args::audioBitrateType},
     "Audio Bitrate Type for Opus audio encoder only. Default constrained-vbr", "<cbr|vbr|constrained-vbr>"},
    {"audio-type", Text{&Args::audioType}, "Audio Type for Opus audio encoder only. Default generic",
     "<generic|voice|restricted-lowdelay>"},
    {"audio-frame-size", Integer{&Args::audioFrameSize},
     "Audio Frame Size (in ms) for Opus audio encoder only. Default 20", "<5|10|20|40|60>"},
};

// A duration acts only when it is above 0: cQorApp::runPipelineMode installs its timing callback
// just for such values, so 0 runs without a time limit.
const Option kDevOptions[] = {
    {"max-width", Text{&Args::maxWidth},
     "The maximum video width when 'auto' width is used. Default auto. Encoder limitations may override this "
     "value.",
     "<pixels|auto>"},
    {"max-height", Text{&Args::maxHeight},
     "The maximum video height when 'auto' height is used. Default auto. Encoder limitations may override this "
     "value.",
     "<pixels|auto>"},
    {"num-threads-video-encoding", Integer{&Args::numThreadsVideoEncoding},
     "Number of threads to encode the video. Default 4", "<number>"},
    {"num-slices-h264-encoding", Integer{&Args::numSlicesH264Encoding},
     "Number of slices by frame to use be the H264 encoder; 0=auto. Default 4", "<number>"},
    {"video-pixel-format", Text{&Args::videoPixelFormat},
     "The preferred chroma subsampling and depth used for H.265 encoding.", "<420|444|420-10|444-10>"},
    {"skip-encoding", Flag{&Args::skipEncoding},
     "skip the video/audio encoding. Only applicable for a 'fake' streaming", nullptr},
    {"video-capture-api", Text{&Args::videoCaptureApi},
     "Video capture API to use for desktop/window capture. Windows only. Default dxgi", "<dxgi|wgc|gdi>"},
    {"duration", Integer{&Args::duration}, "Stop the pipeline after x seconds.", "0"},
};

// findOption and runOptionParser both walk this array, so a new option table is registered and
// found through one row here.
const Group kGroups[] = {
    {"source", "Pipeline - source options", "Sources options", kSourceOptions},
    {"target", "Pipeline - target options", "Target options", kTargetOptions},
    {"opus", "Pipeline - Opus audio encoder advanced options", "Opus Audio Encoder Advanced Options", kOpusOptions},
    {"dev", "Pipeline - experimental options", "Experimental Options", kDevOptions},
};

// GStreamer takes its own options off the command line before this table
// sees it, so the help names them here, and with them the engine's log.
const std::string kGStreamerOptionsHelp =
    std::string(
        "GStreamer Options (taken off the command line first; gst-inspect-1.0 --help-gst lists them all)\n"
        "  --gst-debug=LIST              Comma-separated list of category_name:level pairs\n"
        "  --gst-debug-level=LEVEL       Default debug level from 1 (only error) to 9 (anything) or 0 for no output\n"
        "  --gst-debug-no-color          Disable colored debugging output\n"
        "  --gst-debug-help              Print available debug categories and exit\n"
        "\n"
        "The engine's log is the debug category \"") +
    kLogCategoryName + "\": --gst-debug=" + kLogCategoryName +
    ":4 writes it on standard error (GST_DEBUG in the environment is not read).";

// Exact, case-sensitive match on the name without dashes, main table first. The result points into
// the static tables, so it stays valid and must not be freed; null means no row has that name.
const Option* findOption(const char* longName) {
  for (const Option& option : kMainOptions)
    if (std::strcmp(option.name, longName) == 0) return &option;
  for (const Group& group : kGroups)
    for (const Option& option : group.options)
      if (std::strcmp(option.name, longName) == 0) return &option;
  return nullptr;
}

// C integer literal (decimal, 0x hexadecimal, leading-0 octal), the whole
// text, as GLib reads its own integer options.
bool readInteger(const std::string& text, const char* optionName, long min, long max, long& result, GError** error) {
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
  long value = std::strtol(text.c_str(), &end, 0);
  // Empty text needs its own test: strtol then leaves end at the terminating NUL, which looks like
  // a fully read number. For "12ab" end stops at the "a", so the text is refused.
  if (text.empty() || *end != '\0') {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Cannot parse integer value “%s” for %s", text.c_str(),
                optionName);
    return false;
  }
  // ERANGE covers numbers too large for long itself; the comparisons cover the rest. For a port,
  // "70000" parses well but exceeds 65535, and "-1" falls below 0.
  if (errno == ERANGE || value < min || value > max) {
    // 32-bit options fail in GLib's own words; the narrower ports say which
    // range they take.
    if (min == G_MININT32 && max == G_MAXINT32)
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Integer value “%s” for %s out of range",
                  text.c_str(), optionName);
    else
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "Integer value “%s” for %s out of range (%ld to %ld)", text.c_str(), optionName, min, max);
    return false;
  }
  // Written on success only, so a refused text leaves the caller's number as it was.
  result = value;
  return true;
}

// GLib calls this for each valued option it meets, with data being the pointer given to
// g_option_group_new. One callback serves all rows, so it looks the row up again by name.
// Returning FALSE with error set makes the whole parse fail.
gboolean onOptionValue(const gchar* optionName, const gchar* value, gpointer data, GError** error) {
  auto& args = *static_cast<Args*>(data);
  // GLib passes the name with its dashes, as in "--bitrate", while the tables hold "bitrate". The
  // messages keep the dashed form the user knows.
  const char* longName = optionName;
  while (*longName == '-') ++longName;
  const Option* option = findOption(longName);
  if (!option) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION, "Unknown option %s", optionName);
    return FALSE;
  }
  // A null value becomes empty text, which the text kinds store and readInteger refuses.
  const std::string text = value ? value : "";
  long number = 0;
  // Flag needs no branch: entriesFor registers it as G_OPTION_ARG_NONE, so it does not come
  // through this callback.
  if (auto* target = std::get_if<Text>(&option->target)) {
    args.*(target->field) = text;
  } else if (auto* target = std::get_if<OwnedText>(&option->target)) {
    args.*(target->field) = text;
  } else if (auto* target = std::get_if<Integer>(&option->target)) {
    if (!readInteger(text, optionName, G_MININT32, G_MAXINT32, number, error)) return FALSE;
    args.*(target->field) = static_cast<int32_t>(number);
  } else if (auto* target = std::get_if<Port>(&option->target)) {
    if (!readInteger(text, optionName, 0, G_MAXUINT16, number, error)) return FALSE;
    // The cast loses nothing, since readInteger has already held the number to 0 to 65535.
    args.*(target->field) = static_cast<uint16_t>(number);
  }
  return TRUE;
}

// Entries of one group, terminated as GLib expects. Flags point into args.
std::vector<GOptionEntry> entriesFor(std::span<const Option> options, Args& args) {
  std::vector<GOptionEntry> entries;
  for (const Option& option : options) {
    // Zeroed first, so that the short name and the flags, which are not set below, mean "none" to
    // GLib.
    GOptionEntry entry{};
    entry.long_name = option.name;
    entry.description = option.help;
    entry.arg_description = option.argText;
    if (auto* flag = std::get_if<Flag>(&option.target)) {
      entry.arg = G_OPTION_ARG_NONE;
      // GLib writes to this address during the parse, so args must not move or die before then. A
      // flag that is not given keeps its earlier value.
      entry.arg_data = &(args.*(flag->field));
    } else {
      entry.arg = G_OPTION_ARG_CALLBACK;
      // GLib takes a callback through the same untyped pointer as a storage address, hence the
      // cast. The record to fill reaches the callback as the group's user data instead.
      entry.arg_data = reinterpret_cast<gpointer>(&onOptionValue);
    }
    entries.push_back(entry);
  }
  // GLib reads entries until one has a null long name; without this last one it would run past the
  // end of the array.
  entries.push_back(GOptionEntry{});
  return entries;
}

}  // namespace

// Fills this object from the command line and appends the arguments that are no options to
// positional. On failure it prints the reason to standard error, restores the fields and returns
// false, leaving positional untouched. GLib removes what it has parsed from argc and argv.
bool cAppArguments::runOptionParser(int& argc, char**& argv, HelpOptions help, std::vector<std::string>& positional) {
  static_assert(sizeof(gboolean) == sizeof(int32_t), "flags are written by GLib as gboolean");
  auto context = gst::adopt(g_option_context_new("<RTSP|RTMP|SRT>-URL"));
  g_option_context_set_summary(context.get(), "Capture and streaming application");
  // With help enabled, GLib answers --help itself by printing the text and ending the process, so
  // the parse call below does not return then.
  g_option_context_set_help_enabled(context.get(), help == HelpOptions::Enabled);
  if (help == HelpOptions::Enabled) g_option_context_set_description(context.get(), kGStreamerOptionsHelp.c_str());

  gchar** remaining = nullptr;
  std::vector<GOptionEntry> mainEntries = entriesFor(kMainOptions, *this);
  GOptionEntry remainingEntry{};
  // This special name makes GLib collect the arguments that belong to no option, here the URL,
  // into a string array it allocates.
  remainingEntry.long_name = G_OPTION_REMAINING;
  remainingEntry.arg = G_OPTION_ARG_STRING_ARRAY;
  remainingEntry.arg_data = &remaining;
  // Goes in before the terminator that entriesFor put last; behind it, GLib would not see the
  // entry.
  mainEntries.insert(mainEntries.end() - 1, remainingEntry);
  // The main group needs no name or help texts of its own. Passing this is what gives
  // onOptionValue its record.
  GOptionGroup* mainGroup = g_option_group_new(nullptr, nullptr, nullptr, this, nullptr);
  g_option_group_add_entries(mainGroup, mainEntries.data());
  g_option_context_set_main_group(context.get(), mainGroup);

  for (const Group& group : kGroups) {
    GOptionGroup* optionGroup = g_option_group_new(group.name, group.description, group.helpDescription, this, nullptr);
    std::vector<GOptionEntry> entries = entriesFor(group.options, *this);
    // GLib copies the entries into the group, so the vector may die with this loop pass; the names
    // and help texts remain pointers into the static tables.
    g_option_group_add_entries(optionGroup, entries.data());
    // The context takes ownership of the group, so it is not released here.
    g_option_context_add_group(context.get(), optionGroup);
  }

  // GLib undoes its own stores when a later element fails, but not what the
  // callbacks stored: keep the record as it was so a refused line changes
  // nothing.
  const cAppArguments before = *this;
  gst::ErrorRef error;
  const bool parsed = g_option_context_parse(context.get(), &argc, &argv, error.out());
  if (!parsed) {
    std::fprintf(stderr, "Error parsing application arguments: %s\n", error ? error->message : "");
    // The current argumentLine is carried around the restore, so it ends up with its own string
    // and not the copy held in before.
    std::string line = std::move(argumentLine);
    *this = before;
    argumentLine = std::move(line);
  } else {
    // The array stays null when there was no such argument, hence the first test. The strings are
    // copied, as the array is freed below.
    for (gchar** item = remaining; item && *item; ++item) positional.emplace_back(*item);
  }
  // Reached on success and failure alike; g_strfreev accepts null.
  g_strfreev(remaining);
  return parsed;
}

}  // namespace korr::qor
