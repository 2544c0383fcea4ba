// A fake Gemini on 127.0.0.1 that translates: every request's lines are
// answered by cue number through a script, which is told how many requests
// asked for that cue before (so a line can fail at first and come right
// later), and every request that reaches it is counted. As a translator
// does, it writes a glossary term's Khmer into each line whose text holds
// the term, so a request that carries other terms gets another answer. A
// test can hold the requests until it lets them go. While it lives, the
// Gemini client is aimed at it and the shared key memory holds a key.
// Thread-safe: the script and the counts are under one mutex, the hold
// under another.
#pragma once
#include <chrono>
#include <condition_variable>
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
#include "support/bounds.hpp"

namespace varnelle::fakes {

// The entries of a request's glossary (term → Khmer) whose term `text`
// holds, letter case aside, as a translator takes them: a term is its
// words before " (".
inline std::map<std::string, std::string> glossary_terms(const json::Value& glossary, std::string text) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  text = lower(text);
  std::map<std::string, std::string> terms;
  for (const auto& [term, khmer] : glossary.items())
    if (text.find(lower(term.substr(0, term.find(" (")))) != std::string::npos) terms.emplace(term, khmer.get<std::string>());
  return terms;
}

class GeminiTranslator {
 public:
  // The Khmer of cue `n`, asked for the `asked`-th time (from 0); none
  // leaves the cue out of the reply.
  using Script = std::function<std::optional<std::string>(std::uint32_t n, int asked)>;

  GeminiTranslator() {
    server_.routes().Post(R"(/v1beta/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      wait_while_held();
      on_ask();
      res.set_content(reply(req.body, req.matches[1]), "application/json");
    });
    server_.start();
    gemini::set_base_for_tests(base());
    keys::remember(keys::KeyId::Gemini, "k-fake");
  }
  ~GeminiTranslator() {
    let_go();
    gemini::set_base_for_tests(std::nullopt);
    keys::remember(keys::KeyId::Gemini, std::nullopt);
  }

  translator::TranslatorChoice engine() const { return translator::TranslatorChoice::gemini("g-model"); }

  // Called as each request arrives, before its answer; set before any comes.
  std::function<void()> on_ask = [] {};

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
  // Makes each reply end in white space as long as its request (the model
  // asked and the body) makes it, so replies to two requests with the same
  // lines are told apart by their bytes, and a request asked again gets the
  // same bytes.
  void sign() {
    const std::lock_guard lock(mutex_);
    sign_ = true;
  }
  // Holds every request that comes from now on, unanswered, until let_go().
  void hold() {
    const std::lock_guard lock(hold_mutex_);
    holding_ = true;
  }
  // Waits until a request is held; false when none comes within the hang bound.
  bool wait_held() {
    std::unique_lock lock(hold_mutex_);
    return held_changed_.wait_for(lock, testing::hang_bound(), [this] { return held_ > 0; });
  }
  // Answers the held requests, and holds no more.
  void let_go() {
    const std::lock_guard lock(hold_mutex_);
    holding_ = false;
    held_changed_.notify_all();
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
  // To make its answers fail after the work (FakeServer::fail_after_work).
  varnelle::testing::FakeServer& server() { return server_; }
  // Where another process aims its Gemini client (gemini::set_base_for_tests).
  std::string base() const { return server_.url("/v1beta"); }

 private:
  void wait_while_held() {
    std::unique_lock lock(hold_mutex_);
    if (!holding_) return;
    ++held_;
    held_changed_.notify_all();
    held_changed_.wait(lock, [this] { return !holding_; });
  }

  std::string reply(const std::string& body, const std::string& model) {
    const std::lock_guard lock(mutex_);
    // The lines sent are the compact JSON text of the first part.
    const json::Value sent = json::parse(json::parse(body)["contents"][0]["parts"][0]["text"].get<std::string>());
    const json::Value glossary = sent.value("glossary", json::Value::object());
    json::Value lines = json::Value::array();
    for (const json::Value& line : sent["lines"]) {
      const auto n = line["n"].get<std::uint32_t>();
      if (std::optional<std::string> km = script_ ? script_(n, asked_[n]++) : std::nullopt) {
        if (!km->empty())
          for (const auto& [term, khmer] : glossary_terms(glossary, line["text"])) *km += " " + khmer;
        lines.push_back(json::Value{{"km", *km}, {"n", n}});
      }
    }
    const std::size_t signature = sign_ ? 1 + std::hash<std::string>{}(model + "\n" + body) % 4096 : 0;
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
  std::mutex hold_mutex_;
  std::condition_variable held_changed_;
  bool holding_ = false;
  int held_ = 0;  // requests held so far
  varnelle::testing::FakeServer server_;  // last: stopped before what its handler reads goes
};

}  // namespace varnelle::fakes
