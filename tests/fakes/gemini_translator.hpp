// A fake Gemini on 127.0.0.1 that translates: every request's lines are
// answered by cue number through a script, which is told how many requests
// asked for that cue before (so a line can fail at first and come right
// later), and every request that reaches it is counted. While it lives, the
// Gemini client is aimed at it and the shared key memory holds a key.
// Thread-safe: the script and the counts are under one mutex.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/text/translator.hpp"
#include "core/keys.hpp"
#include "fakes/http_server.hpp"

namespace varnelle::fakes {

class GeminiTranslator {
 public:
  // The Khmer of cue `n`, asked for the `asked`-th time (from 0); none
  // leaves the cue out of the reply.
  using Script = std::function<std::optional<std::string>(std::uint32_t n, int asked)>;

  GeminiTranslator() {
    server_.routes().Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(reply(req.body), "application/json");
    });
    server_.start();
    gemini::set_base_for_tests(base());
    keys::remember(keys::KeyId::Gemini, "k-fake");
  }
  ~GeminiTranslator() {
    gemini::set_base_for_tests(std::nullopt);
    keys::remember(keys::KeyId::Gemini, std::nullopt);
  }

  translator::TranslatorChoice engine() const { return translator::TranslatorChoice::gemini("g-model"); }

  // A new script counts the asks afresh.
  void answer(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
    asked_.clear();
  }
  // Every cue the same line, every time.
  void answer(const std::string& km) {
    answer([km](std::uint32_t, int) { return km; });
  }
  // Makes every reply at least this many bytes longer (white space the
  // reader skips), as a long film's batch is.
  void pad(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    pad_ = bytes;
  }
  // Makes each reply end in white space as long as its request makes it, so
  // replies to two requests with the same lines are told apart by their
  // bytes, and a request asked again gets the same bytes.
  void sign() {
    const std::lock_guard lock(mutex_);
    sign_ = true;
  }
  // The requests that reached it.
  std::size_t asked() const { return server_.requests().size(); }
  // How many of them asked for cue `n`, since the script was set.
  int asked_for(std::uint32_t n) {
    const std::lock_guard lock(mutex_);
    const auto it = asked_.find(n);
    return it == asked_.end() ? 0 : it->second;
  }
  const varnelle::testing::FakeServer& server() const { return server_; }
  // Where another process aims its Gemini client (gemini::set_base_for_tests).
  std::string base() const { return server_.url("/v1beta"); }

 private:
  std::string reply(const std::string& body) {
    const std::lock_guard lock(mutex_);
    // The lines sent are the compact JSON text of the first part.
    const json::Value sent = json::parse(json::parse(body)["contents"][0]["parts"][0]["text"].get<std::string>());
    json::Value lines = json::Value::array();
    for (const json::Value& line : sent["lines"]) {
      const auto n = line["n"].get<std::uint32_t>();
      if (const std::optional<std::string> km = script_ ? script_(n, asked_[n]++) : std::nullopt)
        lines.push_back(json::Value{{"km", *km}, {"n", n}});
    }
    const std::size_t signature = sign_ ? 1 + std::hash<std::string>{}(body) % 4096 : 0;
    const std::string text = json::compact(json::Value{{"lines", std::move(lines)}}) + std::string(pad_ + signature, ' ');
    return json::compact(json::Value{
        {"candidates", json::Value::array({json::Value{
                           {"content", {{"parts", json::Value::array({json::Value{{"text", text}}})}}},
                           {"finishReason", "STOP"}}})}});
  }

  std::mutex mutex_;
  Script script_;
  std::map<std::uint32_t, int> asked_;
  std::size_t pad_ = 0;
  bool sign_ = false;
  varnelle::testing::FakeServer server_;  // last: stopped before what its handler reads goes
};

}  // namespace varnelle::fakes
