// A stand-in for ElevenLabs' speech to text on 127.0.0.1: every request is
// answered with the same realistic Scribe reply (scribe_replies.hpp). While it
// lives, the Scribe engine of this process is aimed at it; another process
// aims its own at base() with elevenlabs::set_base_for_tests.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/engines/accounts/elevenlabs.hpp"
#include "fakes/http_server.hpp"
#include "fakes/scribe_replies.hpp"

namespace varnelle::fakes {

struct ScribeService {
  testing::FakeServer server;
  std::atomic<int> requests{0};  // the transcripts asked for, each billed
  std::function<void()> on_request = [] {};  // called as each arrives, before its answer

  // A reply of about `seconds` of talk by `speakers` people.
  explicit ScribeService(double seconds = 3, int speakers = 2) {
    server.routes().Post("/speech-to-text", [=, this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      on_request();
      res.set_content(scribe_reply(7, seconds, speakers), "application/json");
    });
    server.start();
    elevenlabs::set_base_for_tests(base());
  }
  ~ScribeService() { elevenlabs::set_base_for_tests(std::nullopt); }

  std::string base() const { return server.url(); }
};

}  // namespace varnelle::fakes
