// A stand-in for Gemini's content service and interactions on 127.0.0.1, as
// key art uses them: a frame choice answers `answer`; a drawing is completed
// at once with `picture`, unless `on_drawing` keeps it under way, and a look
// at it later finds it drawn, or gone once `forgot` is set. Each records what
// it was sent; `questions`, `asked`, `polled` and `begun` count as the
// handlers run. Either billed request (the frame choice, the drawing begun)
// can be carried out and its answer then lost as a network loses one.
// Thread-safe as far as the counts go; set the rest before it is asked.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "core/base64.hpp"
#include "fakes/http_server.hpp"

namespace varnelle::fakes {

struct GeminiArtService {
  // The billed routes: the frame choice, and the drawing begun.
  static constexpr const char* kQuestions = R"(/v1beta/models/(.+))";
  static constexpr const char* kDrawings = "/v1beta/interactions";

  testing::FakeServer server;
  std::string answer = R"({"frames":[12,1,1,13],"line1":" ក ","line2":""})";
  std::string picture = base64::encode("\xFF\xD8" "art");
  // When set, the drawing is still under way when asked for, and this runs as it is asked for.
  std::function<void()> on_drawing;
  // When set, runs as the frame choice is asked for, before it is answered.
  std::function<void()> on_question;
  // When set, runs as each drawing is asked for, before anything else.
  std::function<void()> on_begin;
  // Counted here, not in the recorded requests: one the client gives up on may go unrecorded.
  // Billed: `questions` (frame choices) and `begun` (drawings).
  std::atomic<int> questions = 0, asked = 0, polled = 0, begun = 0;
  // The interaction is no longer known: the next look at it answers 404.
  std::atomic<bool> forgot = false;

  GeminiArtService() {
    server.routes().Post(kQuestions, [this](const httplib::Request&, httplib::Response& res) {
      ++questions;
      if (on_question) on_question();
      res.set_content(json::Value{{"candidates", {{{"content", {{"parts", {{{"text", answer}}}}}}}}}}.dump(),
                      "application/json");
    });
    server.routes().Post(kDrawings, [this](const httplib::Request&, httplib::Response& res) {
      ++begun;
      if (on_begin) on_begin();
      if (on_drawing) {
        ++asked;
        on_drawing();
        res.set_content(R"({"id":"i","status":"in_progress"})", "application/json");
        return;
      }
      drawn(res);
    });
    server.routes().Get("/v1beta/interactions/i", [this](const httplib::Request&, httplib::Response& res) {
      ++polled;
      if (forgot.exchange(false)) {
        res.status = 404;
        res.set_content(R"({"error":{"message":"Not found."}})", "application/json");
        return;
      }
      drawn(res);
    });
    server.start();
  }
  void drawn(httplib::Response& res) const {
    res.set_content(json::Value{{"id", "i"}, {"status", "completed"}, {"output_image", {{"data", picture}}}}.dump(),
                    "application/json");
  }
  // The next billed request on `route` is carried out, and its answer then fails as `fate`.
  void lose(const char* route, testing::Fate fate) { server.fail_after_work("POST", route, fate); }
  // The content service's address, for a command's base or gemini::set_base_for_tests;
  // the interactions answer at server.url(), through VARNELLE_GEMINI_STT_URL.
  std::string content_base() const { return server.url("/v1beta"); }
};

}  // namespace varnelle::fakes
