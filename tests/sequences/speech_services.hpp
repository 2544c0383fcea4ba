// Stand-ins for the paid speech services on 127.0.0.1, for the searches:
// AssemblyAI and Gemini's transcription, each recording in a ledger every
// request it bills for, named as the service tells them apart, and letting a
// step hold or refuse the next one, carry it out and lose its answer as a
// network does, or keep the transcript in the works.
// Answers depend only on the request, so a clean run gets what the
// sequence's run got. The sound is the same film's in a whole sequence.
// Thread-safe: state under each fake's mutex; the servers' threads record.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "sequences/ledger.hpp"
#include "sequences/losses.hpp"

namespace varnelle::sequences {

// What AssemblyAI is asked for: a transcript in a language, for a number of speakers.
inline std::string assemblyai_request(const json::Value& language, const json::Value& speakers) {
  return "AssemblyAI transcript in " + (language.is_string() ? language.get<std::string>() : "a detected language") +
         (speakers.is_null() ? "" : " for " + speakers.dump() + " speakers");
}

// What Gemini is asked for: the transcript of the film's one piece, told the
// language only when it is English (as the studio asks).
inline std::string gemini_request(const json::Value& language) {
  return std::string("Gemini transcription") + (language == "en" ? " in en-US" : "");
}

class AssemblyAiStandIn {
 public:
  explicit AssemblyAiStandIn(Ledger& ledger) : ledger_(ledger) {
    server_.routes().Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      const std::string at = "https://cdn.example/" + digest::sha256_hex(req.body).substr(0, 12);
      res.set_content(json::Value{{"upload_url", at}}.dump(), "application/json");
    });
    server_.routes().Post("/transcript", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Value asked = json::parse(req.body);
      const json::Value language = asked.contains("language_code") ? asked["language_code"] : json::Value();
      const json::Value speakers = asked.contains("speakers_expected") ? asked["speakers_expected"] : json::Value();
      const std::string request = assemblyai_request(language, speakers);
      if (gate.pass() != Gate::Next::Answer) {
        ledger_.record({request, false, "refused"});
        res.status = 503;
        res.set_content(R"({"error":"busy"})", "application/json");
        return;
      }
      std::string id;
      {
        const std::lock_guard lock(mutex_);
        id = "t-" + std::to_string(++made_);
        asked_[id] = language;
      }
      ledger_.record(losses.carried_out(request, "transcript id"));
      res.set_content(json::Value{{"id", id}, {"status", "queued"}}.dump(), "application/json");
    });
    server_.routes().Get(R"(/transcript/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      json::Value language;
      {
        const std::lock_guard lock(mutex_);
        const auto it = asked_.find(req.matches[1]);
        if (it == asked_.end()) {
          res.status = 404;
          res.set_content(R"({"error":"no such transcript"})", "application/json");
          return;
        }
        language = it->second;
      }
      if (working) {
        ++working_polls;
        res.set_content(R"({"status":"processing"})", "application/json");
        return;
      }
      const std::string code = language.is_string() ? language.get<std::string>() : "en_us";
      json::Value body = {{"status", "completed"}, {"language_code", code}};
      body["words"] = json::parse(R"([{"text":"Hello","start":100,"end":400,"speaker":"A"},)"
                                  R"({"text":"there.","start":450,"end":900,"speaker":"A"},)"
                                  R"({"text":"Who","start":1200,"end":1400,"speaker":"B"},)"
                                  R"({"text":"asks?","start":1450,"end":1800,"speaker":"B"}])");
      res.set_content(body.dump(), "application/json");
    });
    server_.start();
    url_.emplace("VARNELLE_ASSEMBLYAI_URL", server_.url());
  }
  ~AssemblyAiStandIn() { gate.release(); }

  Gate gate;                          // the transcript requests
  Losses losses{server_, "POST", "/transcript"};
  std::atomic<bool> working{false};   // polls answer "processing" while set
  std::atomic<int> working_polls{0};  // how many did

 private:
  Ledger& ledger_;
  std::mutex mutex_;
  int made_ = 0;
  std::map<std::string, json::Value> asked_;  // transcript id → the language asked
  std::optional<fakes::ScopedEnv> url_;
  fakes::ScopedEnv poll_{"VARNELLE_ASSEMBLYAI_POLL_MS", "1"};
  testing::FakeServer server_;  // last: stopped before what its handlers use
};

class GeminiSpeechStandIn {
 public:
  explicit GeminiSpeechStandIn(Ledger& ledger) : ledger_(ledger) {
    server_.routes().Post("/upload/v1beta/files", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("x-goog-upload-url", server_.url("/store"));
    });
    server_.routes().Post("/store", [](const httplib::Request& req, httplib::Response& res) {
      const std::string uri = "https://files.example/" + digest::sha256_hex(req.body).substr(0, 12);
      res.set_content(json::Value{{"file", {{"state", "ACTIVE"}, {"uri", uri}}}}.dump(), "application/json");
    });
    server_.routes().Post("/v1beta/interactions", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Value asked = json::parse(req.body);
      const json::Value& config = asked["generation_config"]["transcription_config"];
      const std::string request = gemini_request(config.contains("language_codes") ? json::Value("en") : json::Value());
      if (gate.pass() != Gate::Next::Answer) {
        ledger_.record({request, false, "refused"});
        res.status = 503;
        res.set_content(R"({"error":{"message":"busy"}})", "application/json");
        return;
      }
      if (working) {
        ++begun;
        ledger_.record(losses.carried_out(request, "in progress"));
        res.set_content(R"({"id":"i-1","status":"in_progress"})", "application/json");
        return;
      }
      ledger_.record(losses.carried_out(request, "completed"));
      res.set_content(completed(), "application/json");
    });
    server_.routes().Get("/v1beta/interactions/i-1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(completed(), "application/json");
    });
    server_.start();
    url_.emplace("VARNELLE_GEMINI_STT_URL", server_.url());
  }
  ~GeminiSpeechStandIn() { gate.release(); }


  static std::string completed() {
    return R"({"id":"i-1","status":"completed","outputs":[)"
           R"({"type":"word_info","text":"Hello","start_offset":"0.1s","end_offset":"0.4s","speaker":"A"},)"
           R"({"type":"word_info","text":"there.","start_offset":"0.45s","end_offset":"0.9s","speaker":"A"},)"
           R"({"type":"word_info","text":"Who","start_offset":"1.2s","end_offset":"1.4s","speaker":"B"},)"
           R"({"type":"word_info","text":"asks?","start_offset":"1.45s","end_offset":"1.8s","speaker":"B"}]})";
  }

  Gate gate;                         // the interactions
  Losses losses{server_, "POST", "/v1beta/interactions"};
  std::atomic<bool> working{false};  // an interaction answers "in progress" while set
  std::atomic<int> begun{0};         // how many did

 private:
  Ledger& ledger_;
  std::optional<fakes::ScopedEnv> url_;
  testing::FakeServer server_;
};

}  // namespace varnelle::sequences
