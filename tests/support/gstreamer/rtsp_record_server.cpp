// An RTSP server for the tests: accepts RECORD of H.264 on MOUNT, and of the
// engine's recordings with audio, its audio stream first, on MOUNT-aac (AAC
// in the LATM payload) and MOUNT-opus, and writes it to a transport stream
// file. A recording must announce exactly the streams its mount takes;
// any other is refused (415), so that it fails instead of writing nothing.
// Prints "ready" once it listens.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/sdp/sdp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Mount path to the encoding names its recording announces, in order.
using Mounts = std::map<std::string, std::vector<std::string>>;

// The encoding names of an announced description ("H264" of the rtpmap
// "96 H264/90000"), upper-cased, in the order of its streams.
std::vector<std::string> announcedEncodings(GstRTSPMessage* request) {
  std::vector<std::string> names;
  guint8* body = nullptr;
  guint size = 0;
  GstSDPMessage* sdp = nullptr;
  if (gst_rtsp_message_get_body(request, &body, &size) != GST_RTSP_OK || gst_sdp_message_new(&sdp) != GST_SDP_OK)
    return names;
  if (gst_sdp_message_parse_buffer(body, size, sdp) == GST_SDP_OK) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      const char* rtpmap = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "rtpmap");
      std::string name = rtpmap ? rtpmap : "";
      const size_t blank = name.find(' ');
      name = blank == std::string::npos ? "" : name.substr(blank + 1, name.find('/', blank) - blank - 1);
      for (char& c : name) c = char(g_ascii_toupper(c));
      names.push_back(name);
    }
  }
  gst_sdp_message_free(sdp);
  return names;
}

GstRTSPStatusCode onAnnounce(GstRTSPClient*, GstRTSPContext* context, gpointer data) {
  const Mounts& mounts = *static_cast<const Mounts*>(data);
  const auto mount = mounts.find(context->uri && context->uri->abspath ? context->uri->abspath : "");
  if (mount == mounts.end()) return GST_RTSP_STS_OK;  // the server answers 404 itself
  const std::vector<std::string> announced = announcedEncodings(context->request);
  if (announced == mount->second) return GST_RTSP_STS_OK;
  std::string said, taken;
  for (const std::string& name : announced) said += " " + name;
  for (const std::string& name : mount->second) taken += " " + name;
  std::fprintf(stderr, "refused a recording on %s: it announced%s, the mount takes%s\n", mount->first.c_str(),
               said.c_str(), taken.c_str());
  return GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE;
}

void onClient(GstRTSPServer*, GstRTSPClient* client, gpointer mounts) {
  g_signal_connect(client, "pre-announce-request", G_CALLBACK(onAnnounce), mounts);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT MOUNT OUTPUT\n", argv[0]);
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, argv[1]);
  const std::string output = argv[3];
  const std::string sink = "mpegtsmux name=mux ! filesink sync=false location=\"" + output + "\"";
  // The depayloader hands on one NAL unit a buffer, and only the first of
  // a picture carries its time; beside a second stream the muxer, which
  // interleaves by time, then writes the first of them and drops the rest.
  // Whole pictures keep every one.
  auto video = [](int stream) {
    return "rtph264depay name=depay" + std::to_string(stream) +
           " ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! queue ! mux. ";
  };
  const std::string aac = "rtpmp4adepay name=depay0 ! aacparse ! queue ! mux. ";
  const std::string opus = "rtpopusdepay name=depay0 ! opusparse ! queue ! mux. ";
  const std::string mount = argv[2];
  // Lives as long as the loop that serves the clients.
  const Mounts announced = {
      {mount, {"H264"}}, {mount + "-aac", {"MP4A-LATM", "H264"}}, {mount + "-opus", {"OPUS", "H264"}}};
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (auto& [path, launch] :
       {std::pair{mount, "( " + video(0) + sink + " )"}, std::pair{mount + "-aac", "( " + aac + video(1) + sink + " )"},
        std::pair{mount + "-opus", "( " + opus + video(1) + sink + " )"}}) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_transport_mode(factory, GST_RTSP_TRANSPORT_MODE_RECORD);
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
  }
  g_object_unref(mounts);
  g_signal_connect(server, "client-connected", G_CALLBACK(onClient), const_cast<Mounts*>(&announced));
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
