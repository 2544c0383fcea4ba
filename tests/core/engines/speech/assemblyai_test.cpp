/*
 * Runs the AssemblyAI engine against a local HTTP server that plays the service. A transcription
 * uploads the sound, asks for a transcript and polls until it is completed; the upload's answer is
 * noted beside the sound and the transcript's id is kept on a shelf, so a later run can start from
 * the furthest step that still fits its request. The tests follow that path through requests,
 * resumption, failures and a pause, then check the poll interval and the reading of replies. An
 * environment variable leads the engine to the server, so it must be set before transcribe is
 * called.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/error.hpp"
#include "core/engines/speech/assemblyai.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "fakes/sleeps.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::assemblyai::assemblyai_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using fakes::slurp;
using testing::FakeServer;

using testing::error_text;
using testing::write_text;

const char* kCompleted =
    R"({"status":"completed","language_code":"en_us","words":[{"text":"Hi","start":100,"end":400,"confidence":0.9,"speaker":"A"}]})";

// A fake AssemblyAI: the upload answers an address, the transcript request an
// id, and each poll the next status from `statuses` (the last one repeats).
struct Service {
  FakeServer server;
  std::vector<std::string> replies{kCompleted};
  // Atomic because the server's thread counts while the pause test's thread reads it.
  std::atomic<std::size_t> polls{0};
  // Clears an address set from outside. The value returned by use() has to be kept in a local
  // declared after the Service, so that the two settings are undone in reverse order.
  ScopedEnv url{"VARNELLE_ASSEMBLYAI_URL", std::nullopt};

  Service() {
    server.routes().Post("/mock/upload", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"upload_url":"https://cdn.example/abc"})", "application/json");
    });
    server.routes().Post("/mock/transcript", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"t-1","status":"queued"})", "application/json");
    });
    server.routes().Get(R"(/mock/transcript/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
      // The number is taken and raised in one step. It is not reset when a test changes `replies`,
      // so a second run goes on from the count of the first.
      const std::size_t n = polls++;
      res.set_content(replies[std::min(n, replies.size() - 1)], "application/json");
    });
    server.start();
  }
  // The trailing slashes are dropped from the address.
  ScopedEnv use() { return ScopedEnv("VARNELLE_ASSEMBLYAI_URL", server.url("/mock//")); }
  // Method and path of each request in order of arrival, which is enough to see which steps a run
  // took or skipped.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

fs::path sound() {
  const fs::path audio = testing::temp_dir("job") / "audio.wav";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the path is returned.
  std::ofstream(audio, std::ios::binary) << std::string(1000, 'w');
  return audio;
}

// What the job hands the engine for the sound `audio`: a shelf of its own,
// and what the sound is made from.
engines::Paid paid_for(const fs::path& audio, const char* input = "film-hash") {
  // The shelf's folder depends on the sound's path alone. Two calls for the same audio therefore
  // share what is kept, even when `input` differs.
  return {paid::Shelf(audio.parent_path() / "paid"), {{"input", input}, {"strip_music", false}}};
}

using fakes::Sleeps;

TEST(AssemblyAi, UploadsAsksAndPollsWithTheExactRequests) {
  Service s;
  // Two unfinished answers and a completed one make three polls with two waits between them.
  s.replies = {R"({"status":"queued"})", R"({"status":"processing"})", kCompleted};
  auto env = s.use();
  // The plus sign is accepted, and the interval is 250 ms.
  ScopedEnv poll("VARNELLE_ASSEMBLYAI_POLL_MS", "+250");
  Sleeps sleeps;
  const fs::path audio = sound();
  const engines::Paid paid = paid_for(audio);
  // The address in the environment must win over `.base`, or no request would reach the server.
  // The hints ask for the language km and three speakers.
  const std::string reply =
      AssemblyAi({.base = "https://unused", .sleep = sleeps.sleeper()}).transcribe(audio, {"km", 3}, paid, {});

  // transcribe returns the last reply untouched; turning it into words is left to parse.
  EXPECT_EQ(reply, kCompleted);
  EXPECT_EQ(s.seen(), (std::vector<std::string>{"POST /mock/upload", "POST /mock/transcript", "GET /mock/transcript/t-1",
                                                 "GET /mock/transcript/t-1", "GET /mock/transcript/t-1"}));
  const auto requests = s.server.requests();
  // No key was given, so the placeholder goes with all five requests, polls included.
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "qzmv") << r.path;
  EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
  // The length is stated up front: 1000, the size of the file made by sound().
  EXPECT_EQ(requests[0].header("content-length"), "1000");
  EXPECT_EQ(requests[0].body, std::string(1000, 'w'));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the keys and the lack of spaces count
  // too.
  EXPECT_EQ(requests[1].body,
            R"({"audio_url":"https://cdn.example/abc","language_code":"km","speaker_labels":true,)"
            R"("speakers_expected":3,"speech_models":["assemblyai-stt-3-7","universal-2"]})");
  // No wait before the first poll; one between each two.
  EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  // The upload is noted beside the sound; the billed transcript's id is kept
  // on the shelf under the sound and the question.
  EXPECT_EQ(slurp(upload_note(audio, paid.sound)), R"({"upload_url":"https://cdn.example/abc"})");
  EXPECT_EQ(paid.shelf.find(transcript_name(paid.sound, {"km", 3})), R"({"id":"t-1","status":"queued"})");
}

TEST(AssemblyAi, TheTranscriptRequestFollowsTheHints) {
  struct Case { engines::Hints hints; std::string body; };
  // A hint that is absent differs from one that is empty. With no language the request asks for
  // detection and names no speaker count; with "" and 0 both values are sent as they stand and
  // detection is left out.
  const Case cases[] = {
      {{}, R"({"audio_url":"u","language_detection":true,"speaker_labels":true,"speech_models":["assemblyai-stt-3-7","universal-2"]})"},
      {{"", 0}, R"({"audio_url":"u","language_code":"","speaker_labels":true,"speakers_expected":0,"speech_models":["assemblyai-stt-3-7","universal-2"]})"},
  };
  for (const auto& c : cases) {
    Service s;
    auto env = s.use();
    const fs::path audio = sound();
    const engines::Paid paid = paid_for(audio);
    // With the upload already noted, the run skips it, which makes the transcript request number
    // 0.
    write_text(upload_note(audio, paid.sound), R"({"upload_url":"u"})");
    // The Sleeps object is a temporary that lives to the end of this statement, so its sleeper
    // must be used up within the same one.
    AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, c.hints, paid, {});
    EXPECT_EQ(s.server.requests().at(0).body, c.body);
  }
}

// What is kept answers only the request it was kept for: the same sound
// asked in another language is not uploaded again but asked again; another
// sound is uploaded again.
TEST(AssemblyAi, ResumesFromTheAnswersKeptForItsRequest) {
  const std::vector<std::string> all = {"POST /mock/upload", "POST /mock/transcript", "GET /mock/transcript/t-1"};
  struct Case {
    const char* name;
    std::optional<std::string> upload, transcript;  // kept answers, for the sound "film-hash" and no language
    const char* input;
    engines::Hints hints;
    std::vector<std::string> requests;
  };
  const std::string old_upload = R"({"upload_url":"https://cdn.example/old"})";
  // The upload depends on the sound, the transcript on the sound and the hints. A kept id
  // therefore leaves just the poll, here for t-9; another language keeps the old upload but asks
  // anew and polls t-1; another sound reuses neither. An upload note that cannot be read counts as
  // missing rather than ending the run.
  const Case cases[] = {
      {"transcript id", old_upload, R"({"id":"t-9"})", "film-hash", {}, {"GET /mock/transcript/t-9"}},
      {"upload address only", old_upload, std::nullopt, "film-hash", {}, {"POST /mock/transcript", "GET /mock/transcript/t-1"}},
      {"another language", old_upload, R"({"id":"t-9"})", "film-hash", {"fr", std::nullopt},
       {"POST /mock/transcript", "GET /mock/transcript/t-1"}},
      {"another sound", old_upload, R"({"id":"t-9"})", "other-hash", {}, all},
      {"an upload answer that is not JSON", "{broken", std::nullopt, "film-hash", {}, all},
      {"nothing kept", std::nullopt, std::nullopt, "film-hash", {}, all},
  };
  for (const auto& c : cases) {
    Service s;
    auto env = s.use();
    const fs::path audio = sound();
    const engines::Paid kept = paid_for(audio);
    if (c.upload) write_text(upload_note(audio, kept.sound), *c.upload);
    if (c.transcript) kept.shelf.keep(transcript_name(kept.sound, {}), *c.transcript);
    // The same folder and file as `kept`, but described by the case's own input. What the sound is
    // made from decides whether an answer fits, not its path.
    const engines::Paid paid = paid_for(audio, c.input);
    EXPECT_EQ(AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, c.hints, paid, {}), kCompleted)
        << c.name;
    EXPECT_EQ(s.seen(), c.requests) << c.name;
  }
}

TEST(AssemblyAi, AFailedTranscriptForgetsTheUploadSoTheNextRunStartsOver) {
  Service s;
  s.replies = {R"({"status":"error","error":"Audio too short"})"};
  auto env = s.use();
  const fs::path audio = sound();
  const engines::Paid paid = paid_for(audio);
  EXPECT_EQ(error_text([&] { AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {}); }),
            "AssemblyAI could not transcribe this file (Audio too short). Try again.");
  // Both must go: a kept id would lead the next run straight back to the failed transcript, and a
  // kept upload to the same sound address.
  EXPECT_FALSE(fs::exists(upload_note(audio, paid.sound)));
  EXPECT_FALSE(paid.shelf.has(transcript_name(paid.sound, {})));

  s.replies = {kCompleted};
  AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {});
  // Three requests for each run, so number 3 is the first of the second run, and it uploads again.
  EXPECT_EQ(s.seen().size(), 6u);
  EXPECT_EQ(s.seen()[3], "POST /mock/upload");
  // A completed transcript keeps its answers.
  EXPECT_TRUE(fs::exists(upload_note(audio, paid.sound)));
  EXPECT_TRUE(paid.shelf.has(transcript_name(paid.sound, {})));
}

TEST(AssemblyAi, WordsEveryFailure) {
  struct Case { const char* name; int status; std::string body; std::string message; };
  const std::string long_body(300, 'x');
  // The reason in brackets is the `error` text when the body is JSON that has one, and otherwise
  // the body itself, cut to 200 characters. An empty body leaves the brackets empty. The last case
  // is a success by its status, but the address is a number, so there is nothing to go on with.
  const Case cases[] = {
      {"401 with an error text", 401, R"({"error":"Invalid API key"})",
       "AssemblyAI did not accept the key (Invalid API key). Save a new key, then resume."},
      {"402", 402, R"({"error":"No credit"})",
       "AssemblyAI refused the run (No credit). Check your account's balance, then resume."},
      {"429", 429, "slow down", "AssemblyAI refused the run (slow down). Check your account's balance, then resume."},
      {"500 not JSON", 500, long_body,
       "AssemblyAI answered 500 Internal Server Error (" + std::string(200, 'x') + "). Resume to try again."},
      {"a status without a phrase", 599, "", "AssemblyAI answered 599 <unknown status code> (). Resume to try again."},
      {"upload reply without an address", 200, R"({"upload_url":5})",
       "AssemblyAI's answer had no `upload_url`. Resume to try again."},
  };
  for (const auto& c : cases) {
    // A server of its own for each case, ended with the loop's turn, since its handler refers to
    // `c`.
    FakeServer server;
    server.routes().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    server.start();
    ScopedEnv url("VARNELLE_ASSEMBLYAI_URL", server.url());
    const fs::path audio = sound();
    const engines::Paid paid = paid_for(audio);
    EXPECT_EQ(error_text([&] { AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {}); }), c.message) << c.name;
    EXPECT_FALSE(fs::exists(upload_note(audio, paid.sound))) << c.name;  // a refusal, or an answer without an address
  }
}

TEST(AssemblyAi, AnUnreachableServiceAndAMissingKeyAreWorded) {
  {
    // Nothing listens on this port, so the upload itself fails. The detail in the middle of the
    // message varies; its beginning and its advice do not.
    ScopedEnv url("VARNELLE_ASSEMBLYAI_URL", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    const std::string text = error_text([&] { AssemblyAi({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(sound(), {}, paid_for(sound()), {}); });
    EXPECT_EQ(text.rfind("Could not reach AssemblyAI: ", 0), 0u) << text;
    EXPECT_NE(text.find(". Check the connection, then resume."), std::string::npos) << text;
  }
  {
    // No key and no override: refused before the saved progress is looked at.
    ScopedEnv url("VARNELLE_ASSEMBLYAI_URL", std::nullopt);
    keystore::MemoryStore store;
    keys::KeyStore keys(store, "test");
    const fs::path audio = sound();
    const engines::Paid paid = paid_for(audio);
    // An id is kept on purpose. If the engine looked at it before the key, it would go on to poll
    // the address below and fail with the message about the connection.
    paid.shelf.keep(transcript_name(paid.sound, {}), R"({"id":"t-1"})");
    EXPECT_EQ(error_text([&] { AssemblyAi({.base = "http://127.0.0.1:1", .key = [&] { return assemblyai::key(keys); }, .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {}); }),
              "No AssemblyAI key is saved. Add it on this screen or in Settings, then resume.");
  }
}

TEST(AssemblyAi, APauseEndsAPollWaitAndKeepsTheProgress) {
  Service s;
  s.replies = {R"({"status":"processing"})"};
  auto env = s.use();
  // A minute between polls: a run that ends within the bound of five seconds cannot have waited
  // this out.
  ScopedEnv poll("VARNELLE_ASSEMBLYAI_POLL_MS", "60000");
  const fs::path audio = sound();
  const engines::Paid paid = paid_for(audio);
  std::stop_source stop;
  // Stops the run once the first poll has been counted, so the upload and the id are already kept
  // by then.
  std::thread pauser([&] {
    while (s.polls == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  try {
    AssemblyAi().transcribe(audio, {}, paid, stop.get_token());
    ADD_FAILURE() << "not paused";
  } catch (const Error& e) {
    // A pause comes out as an Error too, told apart by is_paused(), not by its text.
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  pauser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(5s));
  // Unlike a failed transcript, a pause forgets nothing, so the next run can go on polling the
  // same id.
  EXPECT_TRUE(fs::exists(upload_note(audio, paid.sound)));
  EXPECT_TRUE(paid.shelf.has(transcript_name(paid.sound, {})));
}

TEST(AssemblyAi, PollInterval) {
  struct Case { std::optional<std::string> value; long ms; };
  // Whole numbers from 0 up are taken, with or without a plus sign. Anything else falls back to
  // 5000: a minus sign, a leading space, a sign alone, no digits, or a number too large to hold. 0
  // is a valid interval, not a missing one.
  const Case cases[] = {{std::nullopt, 5000}, {"+250", 250}, {"0", 0},       {"-5", 5000},
                        {"abc", 5000},        {"", 5000},    {"+", 5000},     {"99999999999999999999", 5000},
                        {" 5", 5000}};
  for (const auto& c : cases) {
    ScopedEnv env("VARNELLE_ASSEMBLYAI_POLL_MS", c.value);
    EXPECT_EQ(poll_every().count(), c.ms) << c.value.value_or("(unset)");
  }
}

TEST(AssemblyAi, ParsesReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> language;
    std::vector<std::string> texts;
    bool confidence, speakers;
  };
  const std::string two = R"("words":[{"text":"A","start":0,"end":10},{"text":"B","start":20,"end":30}])";
  // The language is cut to its first part, en_us to en and zh_cn to zh, and decides the spacing:
  // words after the first get a leading space, except in Chinese. An unknown language is spaced.
  // Missing words give an empty result, and a single word with a confidence or a speaker is enough
  // to set the flag for the whole reply.
  const Case cases[] = {
      {"en_us is spaced English", R"({"status":"completed","language_code":"en_us",)" + two + "}", "en", {"A", " B"}, false, false},
      {"zh_cn is unspaced Chinese", R"({"status":"completed","language_code":"zh_cn",)" + two + "}", "zh", {"A", "B"}, false, false},
      {"zh", R"({"status":"completed","language_code":"zh",)" + two + "}", "zh", {"A", "B"}, false, false},
      {"no language is spaced", R"({"status":"completed",)" + two + "}", std::nullopt, {"A", " B"}, false, false},
      {"no words", R"({"status":"processing"})", std::nullopt, {}, false, false},
      {"one confidence and one speaker are enough",
       R"({"status":"completed","words":[{"text":"A","start":0,"end":1,"confidence":0.5},{"text":"B","start":1,"end":2,"speaker":"B"}]})",
       std::nullopt, {"A", " B"}, true, true},
  };
  for (const auto& c : cases) {
    const engines::Heard h = AssemblyAi().parse(c.reply);
    EXPECT_EQ(h.language, c.language) << c.name;
    std::vector<std::string> texts;
    for (const auto& w : h.words) texts.push_back(w.text);
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(h.has_confidence, c.confidence) << c.name;
    EXPECT_EQ(h.has_speakers, c.speakers) << c.name;
  }
  const auto h = AssemblyAi().parse(R"({"status":"completed","words":[{"text":"A","start":1500,"end":1200,"confidence":0.25}]})");
  // Times come in milliseconds and leave in seconds, so 1500 becomes 1.5. The end of 1200 lies
  // before the start and is raised to it.
  EXPECT_DOUBLE_EQ(h.words[0].start, 1.5);
  EXPECT_DOUBLE_EQ(h.words[0].end, 1.5);  // never ends before it starts
  EXPECT_FLOAT_EQ(*h.words[0].confidence, 0.25f);
  // Unreadable for three reasons: no status, words that are not a list, and a reply that is not an
  // object. Missing words were fine above; a missing status is not.
  for (const char* bad : {R"({"words":[]})", R"({"status":"completed","words":{}})", "[]"}) {
    try {
      AssemblyAi().parse(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Json) << bad;
    }
  }
}

}  // namespace
}  // namespace varnelle::assemblyai::assemblyai_test
