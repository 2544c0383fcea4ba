// A stand-in for Gemini's file store and interactions on 127.0.0.1, reached
// through VARNELLE_GEMINI_STT_URL while it lives. Each upload gets an address
// of its own ("https://files.example/p1", …); an interaction answers completed
// at once, unless `holds` says to keep it in progress or `errs` to answer
// an error of Gemini's own; a look at one begun
// earlier finds what `found` says; a content request (generateContent, at
// "<url>/v1beta") answers `content`. It counts what it is asked, and knows
// which sound each address carries. A content request can be carried out and
// its answer then lost as a network loses one (lose_content()).
// Thread-safe: the counts and the uploads are under one mutex.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fakes/assemblyai_service.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"

namespace varnelle::fakes {

struct GeminiSttService {
  testing::FakeServer server;
  std::atomic<int> uploads{0};
  std::mutex mutex;
  std::map<std::string, int> asked;       // interactions sent, by the address of their piece
  std::map<std::string, std::string> sound;  // the SHA-256 of the bytes each address carries
  std::atomic<int> looks{0};                 // asks about an interaction begun earlier
  std::atomic<int> contents{0};              // content requests answered, so billed, whether the answer came or not
  bool padded = false;
  std::function<bool(const std::string& uri)> holds = [](const std::string&) { return false; };
  std::function<void()> on_ask = [] {};  // called as an interaction is asked for, before its answer
  std::function<void()> on_content = [] {};  // called as a content request is asked for, before its answer
  // A status (500, 503…) that interactions are answered with, in Gemini's
  // own error form, nothing begun; 0: they are begun.
  std::atomic<int> errs{0};
  // What a look at the interaction finds: "completed", "failed", or "gone" (404).
  std::string found = "completed";
  // The text every content request is answered with; set it before the first one.
  std::string content = R"({"speakers":[]})";
  // The words a finished transcript holds.
  std::string words =
      R"([{"type":"word_info","text":"Hello","start_offset":"0.5s","end_offset":"0.9s","speaker":"A"}])";
  std::optional<ScopedEnv> url;

  GeminiSttService() {
    server.routes().Post("/upload/v1beta/files", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("x-goog-upload-url", server.url("/store/" + std::to_string(++uploads)));
    });
    server.routes().Post(R"(/store/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string uri = "https://files.example/p" + std::string(req.matches[1]);
      {
        const std::lock_guard lock(mutex);
        sound[uri] = digest::sha256_hex(req.body);
      }
      res.set_content(R"({"file":{"state":"ACTIVE","uri":")" + uri + R"("}})", "application/json");
    });
    server.routes().Post("/v1beta/interactions", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string uri = json::parse(req.body)["input"][0]["uri"];
      {
        const std::lock_guard lock(mutex);
        ++asked[uri];
      }
      const bool held = holds(uri);
      on_ask();
      if (const int status = errs) {
        res.status = status;
        res.set_content(R"({"error":{"code":)" + std::to_string(status) +
                            R"(,"message":"Internal error encountered.","status":"INTERNAL"}})",
                        "application/json");
        return;
      }
      res.set_content(held ? R"({"id":"i-1","status":"in_progress"})" : completed(), "application/json");
    });
    server.routes().Get("/v1beta/interactions/i-1", [this](const httplib::Request&, httplib::Response& res) {
      ++looks;
      if (found == "gone") {
        res.status = 404;
        res.set_content(R"({"error":{"message":"Interaction not found."}})", "application/json");
      } else {
        res.set_content(found == "completed" ? completed() : R"({"id":"i-1","status":"failed"})", "application/json");
      }
    });
    server.routes().Post(R"(/v1beta/models/([^:]+):generateContent)",
                         [this](const httplib::Request&, httplib::Response& res) {
      ++contents;
      on_content();
      const json::Value part = {{"text", content}};
      const json::Value candidate = {{"content", {{"parts", json::Value::array({part})}}}};
      res.set_content(json::Value{{"candidates", json::Value::array({candidate})}}.dump(), "application/json");
    });
    server.start();
    url.emplace("VARNELLE_GEMINI_STT_URL", server.url());
  }
  // A finished transcript, compact with its keys in byte order, as the job keeps it.
  std::string completed() const {
    json::Value answer = {{"id", "i-1"}, {"status", "completed"}, {"outputs", json::parse(words)}};
    if (padded) answer["padding"] = AssemblyAiService::padding();
    return answer.dump();
  }
  // The next content request is carried out, and its answer then fails as `fate`.
  void lose_content(testing::Fate fate) { server.fail_after_work("POST", R"(/v1beta/models/([^:]+):generateContent)", fate); }
  int asked_for(const std::string& uri) {
    const std::lock_guard lock(mutex);
    return asked[uri];
  }
  // The sound the address `uri` carries, as the SHA-256 of its bytes; "" for one never uploaded.
  std::string sound_of(const std::string& uri) {
    const std::lock_guard lock(mutex);
    const auto it = sound.find(uri);
    return it == sound.end() ? "" : it->second;
  }
};

}  // namespace varnelle::fakes
