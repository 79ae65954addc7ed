// An RTSP server for the tests: accepts RECORD of H.264 on MOUNT, and of the
// engine's recordings with audio, its audio stream first, on MOUNT-aac (AAC
// in the LATM payload) and MOUNT-opus (a recording must announce exactly the
// streams its mount expects), and writes it to a transport stream file.
// Prints "ready" once it listens.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <string>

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
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  const std::string mount = argv[2];
  for (auto& [path, launch] :
       {std::pair{mount, "( " + video(0) + sink + " )"}, std::pair{mount + "-aac", "( " + aac + video(1) + sink + " )"},
        std::pair{mount + "-opus", "( " + opus + video(1) + sink + " )"}}) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_transport_mode(factory, GST_RTSP_TRANSPORT_MODE_RECORD);
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
  }
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
