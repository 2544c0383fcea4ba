// A stand-in for Gemini's content calls that translate, on 127.0.0.1, for the
// searches. Each request is recorded in a ledger by its whole body; its
// answer is whole when every line came back usable. A line's Khmer depends
// on everything its request carries for it (the model, the task, the
// register, its text, for a rewrite its current Khmer, its budget when it
// has one, and the glossary's terms its text holds, whose Khmer it uses), so
// a test can say what any run must write, and a reply kept for a request
// that carried less is told apart by what it wrote. A line whose text holds
// "#" always comes back empty, so it fails each time it is asked. A step can
// hold or refuse the next request, or have it carried out and its answer
// lost as a network loses one.
// Thread-safe: the servers' threads record in the ledger.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "fakes/gemini_translator.hpp"
#include "fakes/http_server.hpp"
#include "sequences/ledger.hpp"
#include "sequences/losses.hpp"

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

// What a request carries for one of its lines, as the translator reads it.
struct LineAsked {
  std::string model;  // the Gemini model asked
  std::string task;   // "translate", "shorter" or "closer"
  std::string style;  // the register
  std::string text;   // the line's English, without its speaker's tag
  std::string km;     // its Khmer, for a rewrite
  std::optional<std::uint32_t> budget;       // how much Khmer fits its cue, when asked to fit
  std::map<std::string, std::string> terms;  // the glossary's entries whose term its text holds
};

// What the translator answers for one line: none for a line it cannot do.
// Each term's Khmer ends the line, as the glossary asks.
inline std::optional<std::string> answer_for(const LineAsked& line) {
  if (line.text.find('#') != std::string::npos) return std::nullopt;
  std::string seed = line.model + "|" + line.task + "|" + line.style + "|" + line.text + "|" + line.km + "|" +
                     (line.budget ? std::to_string(*line.budget) : "");
  for (const auto& [term, khmer] : line.terms) seed += "|" + term + "=" + khmer;
  std::string out = khmer_of(seed);
  for (const auto& [term, khmer] : line.terms) out += " " + khmer;
  return out;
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
      const std::string path = req.matches[1];
      const std::string model = path.substr(0, path.find(':'));
      const std::string request = model + " " + task + " of cues " + lines.front()["n"].dump() + "-" +
                                  lines.back()["n"].dump() + " (" + digest::sha256_hex(req.body).substr(0, 10) + ")";
      if (gate.pass() != Gate::Next::Answer) {
        ledger_.record({request, false, "refused"});
        res.status = 503;
        res.set_content(R"({"error":{"message":"busy"}})", "application/json");
        return;
      }
      json::Value out = json::Value::array();
      bool whole = true;
      for (const json::Value& line : lines) {
        const std::string text = line["text"];
        LineAsked asked_for{model, task, style, text, line.value("km", ""), std::nullopt,
                            fakes::glossary_terms(asked.value("glossary", json::Value::object()), text)};
        if (line.contains("max_units")) asked_for.budget = line["max_units"].get<std::uint32_t>();
        const std::optional<std::string> km = answer_for(asked_for);
        whole = whole && km.has_value();
        out.push_back({{"n", line["n"]}, {"km", km.value_or("")}});
      }
      ledger_.record(losses.carried_out(request, whole ? "whole" : "some lines empty"));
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

 public:
  Losses losses{server_, "POST", R"(/v1beta/models/(.+))"};
};

}  // namespace varnelle::sequences
