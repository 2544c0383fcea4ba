// A fake VoxCPM2 demo Space on 127.0.0.1, reached through VARNELLE_VOXCPM_URL
// (written with trailing slashes, which the engine drops), with a folder of
// saved clips of its own. It answers as a healthy Space does unless a test
// changes one of its answers; every upload of this run is forgotten first.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/voice/voxcpm.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "support/temp_home.hpp"

namespace varnelle::fakes {

struct VoxcpmSpace {
  varnelle::testing::FakeServer server;
  std::mutex mutex;
  int call_status = 200;
  std::string call_body = R"({"event_id":"e1"})";
  std::string stream;  // empty: a complete event whose url is the file below
  std::string upload_body = R"(["/tmp/gradio/x/voice"])";
  int file_status = 200;
  std::string file_bytes = "AUDIO";
  int busy_calls = 0;  // calls answered 503 before the Space wakes up
  std::optional<ScopedEnv> base;
  ScopedEnv voices{"VARNELLE_VOXCPM_VOICES", (varnelle::testing::temp_dir("voices") / "saved").string()};

  VoxcpmSpace() {
    server.routes().Post("/gradio_api/call/generate", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      if (busy_calls > 0) {
        --busy_calls;
        res.status = 503;
        return;
      }
      res.status = call_status;
      res.set_content(call_body, "application/json");
    });
    server.routes().Get("/gradio_api/call/generate/e1", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(stream.empty() ? "event: generating\ndata: null\n\nevent: complete\r\ndata: [{\"url\": \"" +
                                           server.url("/file/out.mp3") + "\"}]\r\n\r\n"
                                     : stream,
                      "text/event-stream");
    });
    server.routes().Get("/file/out.mp3", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = file_status;
      res.set_content(file_bytes, "audio/mpeg");
    });
    server.routes().Post("/gradio_api/upload", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(upload_body, "application/json");
    });
    server.start();
    base.emplace("VARNELLE_VOXCPM_URL", server.url("///"));
    voxcpm::forget_uploads();
  }
  template <class F>
  void set(F change) {
    std::lock_guard lock(mutex);
    change(*this);
  }
  // "POST /gradio_api/call/generate", … since the last look.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    const auto all = server.requests();
    for (std::size_t i = looked; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    looked = all.size();
    return out;
  }
  std::size_t looked = 0;
};

}  // namespace varnelle::fakes
