// A stand-in for AssemblyAI on 127.0.0.1, reached through
// VARNELLE_ASSEMBLYAI_URL while it lives (and polled every 20 ms), that
// counts what it is asked. A transcript request answers an id of its own
// language ("t-fr", or "t-auto" without one); every poll answers the status
// set now, and a finished transcript says it heard `heard`. An answer may
// carry 40 KB of padding, as a long one does; a transcript request may be
// answered with an error of AssemblyAI's own.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"

namespace varnelle::fakes {

struct AssemblyAiService {
  enum class Padded { Nothing, Transcript, Reply };

  testing::FakeServer server;
  std::atomic<int> uploads{0}, requests{0}, polls{0};
  Padded padded = Padded::Nothing;
  std::function<void()> on_poll = [] {};  // called as each poll arrives, on the server's thread
  std::function<void()> on_request = [] {};  // called as a transcript request arrives, before its answer
  // A status (500, 503…) that transcript requests answer with AssemblyAI's
  // own error, no transcript made; 0: they make one.
  std::atomic<int> errs{0};

  AssemblyAiService() {
    server.routes().Post("/upload", [this](const httplib::Request&, httplib::Response& res) {
      ++uploads;
      res.set_content(R"({"upload_url":"https://cdn.example/a"})", "application/json");
    });
    server.routes().Post("/transcript", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      on_request();
      if (const int status = errs) {
        res.status = status;
        res.set_content(R"({"error":"Internal server error"})", "application/json");
        return;
      }
      const nlohmann::json asked = nlohmann::json::parse(req.body);
      nlohmann::json answer = {{"id", "t-" + asked.value("language_code", std::string("auto"))},
                               {"status", "queued"}};
      if (padded == Padded::Transcript) answer["padding"] = padding();
      res.set_content(answer.dump(), "application/json");
    });
    server.routes().Get(R"(/transcript/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      ++polls;
      on_poll();
      res.set_content(poll_answer(), "application/json");
    });
    server.start();
    url_.emplace("VARNELLE_ASSEMBLYAI_URL", server.url());
  }

  // What every poll answers from now on; a finished transcript says it heard `language`.
  void answer(std::string status, std::string language = "en_us") {
    const std::lock_guard lock(mutex_);
    status_ = std::move(status);
    heard_ = std::move(language);
  }
  // The body a poll answers now.
  std::string poll_answer() {
    const std::lock_guard lock(mutex_);
    nlohmann::json body = {{"status", status_}};
    if (status_ == "error") body["error"] = "bad audio";
    if (status_ == "completed") {
      body["language_code"] = heard_;
      body["words"] = nlohmann::json::parse(R"([{"text":"Hello.","start":100,"end":600,"speaker":"A"}])");
      if (padded == Padded::Reply) body["padding"] = padding();
    }
    return body.dump();
  }
  static std::string padding() { return std::string(40 * 1024, 'p'); }

 private:
  std::mutex mutex_;
  std::string status_ = "completed";
  std::string heard_ = "en_us";
  std::optional<ScopedEnv> url_;
  ScopedEnv poll_{"VARNELLE_ASSEMBLYAI_POLL_MS", "20"};
};

}  // namespace varnelle::fakes
