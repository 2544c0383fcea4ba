// A fake voice service on 127.0.0.1: one POST route that answers from a
// script of replies, in order, the last one repeated, counting every request
// (a new script starts from its first reply; the count goes on), or, once
// told so, each request by what it asks.
// A reply may break off mid-body, as a dropped connection does, and any
// answer can be lost after the work (server().fail_after_work).
// Also the canonical WAV bytes of a tone, the usual good answer.
#pragma once
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engines/billed.hpp"
#include "core/engines/voice/engine.hpp"
#include "core/media/wav.hpp"
#include "fakes/http_server.hpp"
#include "fakes/sleeps.hpp"

namespace varnelle::fakes {

struct Reply {
  int status = 200;
  std::string body;
  bool cut_off = false;  // announces more than it sends, then drops the connection
  // Answers only after this long, so that two jobs can ask at the same moment.
  std::chrono::milliseconds after{0};
};

// A canonical WAV of a 440 Hz tone at about half scale.
inline std::string tone_wav(std::size_t samples = 24000) {
  const auto head = wav::header(samples);
  std::string bytes(head.begin(), head.end());
  for (std::size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
    bytes += static_cast<char>(s & 0xFF);
    bytes += static_cast<char>((s >> 8) & 0xFF);
  }
  return bytes;
}

// What a speak call came to: "ok: <bytes>", or "<kind>: <message>" with the
// kind "line failed", "stop" or "busy", or "error" for an Error (a billed
// engine's lost clip).
inline std::string spoken(const std::function<std::string()>& speak) {
  try {
    return "ok: " + std::to_string(speak().size());
  } catch (const engines::SpeakError& e) {
    const char* kinds[] = {"line failed", "stop", "busy"};
    return std::string(kinds[static_cast<int>(e.kind())]) + ": " + e.message();
  } catch (const Error& e) {
    return "error: " + e.text();
  }
}

// One row of a table of a service's answers: its script, what the call came
// to (as spoken() puts it), and the requests and retry waits it made.
struct AnswerCase {
  const char* name;
  std::vector<Reply> script;
  std::string outcome;
  std::size_t requests;
  std::vector<std::chrono::milliseconds> waits;
};

class VoiceService {
 public:
  explicit VoiceService(const std::string& path, std::vector<Reply> script = {{200, tone_wav()}})
      : script_(std::move(script)) {
    server_.routes().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        reply = by_request_ ? by_request_(req.body) : script_.at(std::min(next_++, script_.size() - 1));
        ++answered_;
      }
      std::this_thread::sleep_for(reply.after);
      res.status = reply.status;
      if (!reply.cut_off) {
        res.set_content(reply.body, "application/octet-stream");
        return;
      }
      const std::string start = reply.body;
      res.set_content_provider(start.size() + 100, "application/octet-stream",
                               [start](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(start.data(), start.size());
                                 return false;  // the connection drops mid-body
                               });
    });
    server_.start();
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_ = std::move(replies);
    next_ = 0;
  }
  // Answers each request by its body from now on, in place of the script.
  void answer_by(std::function<Reply(const std::string& body)> answer) {
    std::lock_guard lock(mutex_);
    by_request_ = std::move(answer);
  }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<testing::SeenRequest> requests() const { return server_.requests(); }
  const testing::FakeServer& server() const { return server_; }
  // To make its answers fail after the work (FakeServer::fail_after_work).
  testing::FakeServer& server() { return server_; }

 private:
  testing::FakeServer server_;
  mutable std::mutex mutex_;
  std::vector<Reply> script_;
  std::function<Reply(const std::string& body)> by_request_;  // none: the script answers
  std::size_t next_ = 0;      // the script's next reply
  std::size_t answered_ = 0;  // every request since the start
};

// The clip of a billed engine's line made by the service and lost on the
// way, in each way a network loses one (a stall past a short limit):
// `outcome` speaks one line, kept on a shelf of its own named "the reply"
// (testing::Nowhere). Each is told as paid for and lost, after one request
// and no wait for another attempt.
inline void expect_lost_clips_told(VoiceService& service, const std::string& path, Sleeps& sleeps,
                                   const std::function<std::string()>& outcome) {
  engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
  for (const testing::Fate fate : testing::kFates) {
    const std::size_t before = service.answered();
    sleeps.waits.clear();
    service.server().fail_after_work("POST", path, fate);
    const std::string got = outcome();
    EXPECT_TRUE(got.starts_with("error: The reply was paid for, but its answer ") &&
                got.ends_with(", so it is lost. Try again to ask for it again; it is billed again."))
        << testing::fate_name(fate) << ": " << got;
    EXPECT_EQ(service.answered() - before, 1u) << testing::fate_name(fate);
    EXPECT_TRUE(sleeps.waits.empty()) << testing::fate_name(fate);
  }
  engines::set_billed_limits_for_tests(std::nullopt);
}

}  // namespace varnelle::fakes
