#pragma once

#include <array>

namespace korr::qor::qorapp {

// The framework plug-ins whose elements the engine's launch descriptions
// name or pick up at run time, in registration order.
inline constexpr std::array<const char*, 43> kFrameworkPlugins = {"coreelements",
                                                                  "app",
                                                                  "audioconvert",
                                                                  "audiomixer",
                                                                  "audiorate",
                                                                  "audioresample",
                                                                  "audiotestsrc",
                                                                  "playback",
                                                                  "typefindfunctions",
                                                                  "videoconvertscale",
                                                                  "videorate",
                                                                  "videotestsrc",
                                                                  "volume",
                                                                  "opus",
                                                                  "audiofx",
                                                                  "audioparsers",
                                                                  "wavparse",
                                                                  "multifile",
                                                                  "deinterlace",
                                                                  "isomp4",
                                                                  "rtp",
                                                                  "rtpmanager",
                                                                  "udp",
                                                                  "rtpmanagerbad",
                                                                  "videoparsersbad",
                                                                  "openh264",
                                                                  "rtspclientsink",
                                                                  "flv",
                                                                  "rtmp2",
                                                                  "fdkaac",
                                                                  "autodetect",
                                                                  "jpeg",
                                                                  "srt",
                                                                  "mpegtsmux",
                                                                  "videofilter",
                                                                  "d3d11",
                                                                  "mediafoundation",
                                                                  "nvcodec",
                                                                  "qsv",
                                                                  "winscreencap",
                                                                  "wasapi",
                                                                  "wasapi2",
                                                                  "winks"};

// Makes every element the engine names resolvable before any launch
// description is parsed. The framework's plug-ins come as files on this
// system: each is looked up in the registry (a missing one is logged and only
// its elements stay absent) and loaded by the framework when its first
// element is made; the engine's own plug-ins are
// registered statically; then the platform stand-ins fill the element names
// the registry still lacks. Runs once per process; later calls do nothing.
void registerStaticPlugins();

}  // namespace korr::qor::qorapp
