// A stand-in for Gemini's content calls that translate, on 127.0.0.1, for the
// searches. Each request is recorded in a ledger by its whole body; its
// answer is whole when every line came back usable. A line's Khmer depends
// only on what the line asks (the task, the register, its text, and for a
// rewrite its current Khmer), so a test can say what any run must write; a
// line whose text holds "#" always comes back empty, so it fails each time
// it is asked. A step can hold or refuse the next request.
// Thread-safe: the servers' threads record in the ledger.
#pragma once
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "fakes/http_server.hpp"
#include "sequences/ledger.hpp"

namespace varnelle::sequences {

// Three Khmer letters made from `seed`.
inline std::string khmer_of(const std::string& seed) {
  const std::string digest = digest::sha256_hex(seed);
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const char32_t c = 0x1780 + static_cast<char32_t>(std::stoul(digest.substr(2 * i, 2), nullptr, 16) % 35);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// What the translator answers for one line: none for a line it cannot do.
// `task` "translate", "shorter" or "closer"; `km` the line's Khmer for a rewrite.
inline std::optional<std::string> answer_for(const std::string& task, const std::string& style, const std::string& text,
                                             const std::string& km) {
  if (text.find('#') != std::string::npos) return std::nullopt;
  return khmer_of(task + "|" + style + "|" + text + "|" + (task == "translate" ? "" : km));
}

class GeminiTextStandIn {
 public:
  explicit GeminiTextStandIn(Ledger& ledger) : ledger_(ledger) {
    server_.routes().Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Value body = json::parse(req.body);
      const std::string told = body["systemInstruction"]["parts"][0]["text"];
      const json::Value asked = json::parse(body["contents"][0]["parts"][0]["text"].get<std::string>());
      const std::string task = told.find("Rewrite it shorter") != std::string::npos ? "shorter"
                               : told.find("more closely, word for word") != std::string::npos ? "closer"
                                                                                                : "translate";
      const std::string style = told.find("polite, formal") != std::string::npos       ? "formal"
                                : told.find("stay close to the source") != std::string::npos ? "literal"
                                                                                             : "spoken";
      const auto& lines = asked["lines"];
      const std::string model = req.matches[1];
      const std::string request = model.substr(0, model.find(':')) + " " + task + " of cues " +
                                  lines.front()["n"].dump() + "-" + lines.back()["n"].dump() + " (" +
                                  digest::sha256_hex(req.body).substr(0, 10) + ")";
      if (gate.pass() != Gate::Next::Answer) {
        ledger_.record({request, false, "refused"});
        res.status = 503;
        res.set_content(R"({"error":{"message":"busy"}})", "application/json");
        return;
      }
      json::Value out = json::Value::array();
      bool whole = true;
      for (const json::Value& line : lines) {
        const std::optional<std::string> km =
            answer_for(task, style, line["text"], line.contains("km") ? line["km"].get<std::string>() : "");
        whole = whole && km.has_value();
        out.push_back({{"n", line["n"]}, {"km", km.value_or("")}});
      }
      ledger_.record({request, true, whole ? "whole" : "some lines empty"});
      const std::string text = json::compact(json::Value{{"lines", std::move(out)}});
      res.set_content(json::compact(json::Value{
                          {"candidates", json::Value::array({json::Value{
                                             {"content", {{"parts", json::Value::array({{{"text", text}}})}}},
                                             {"finishReason", "STOP"}}})}}),
                      "application/json");
    });
    server_.start();
    gemini::set_base_for_tests(server_.url("/v1beta"));
    keys::remember(keys::KeyId::Gemini, "g-key");
  }
  ~GeminiTextStandIn() { gate.release(); }

  Gate gate;

 private:
  Ledger& ledger_;
  testing::FakeServer server_;
};

}  // namespace varnelle::sequences
