/*
 * Checks the speech-to-text engine from both ends: how a reply's JSON becomes timed words, and how
 * the request that fetches such a reply is built, sent and judged. The parsing tests hand text to
 * a default-made Scribe, with no server. The request tests give a Scribe a local address and a
 * callback for the key, then look at what a fake server received or at the Error thrown.
 * transcribe returns the raw reply and parse is a separate step, so the two halves share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/speech/scribe.hpp"

namespace varnelle::scribe {
namespace {

// Derived from the path the compiler was given for this source, so the fixtures folder must stay
// beside this file.
const auto kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

Heard parse(const std::string& reply) { return Scribe().parse(reply); }

TEST(ScribeParse, ARealisticReply) {
  const Heard heard = parse(read_bytes(kFixtures / "scribe_reply.json"));
  EXPECT_EQ(heard.language, "en");
  EXPECT_TRUE(heard.has_confidence);
  EXPECT_TRUE(heard.has_speakers);
  std::string running;
  for (const auto& w : heard.words) running += w.text;
  EXPECT_EQ(running, "Did you hear that?  Yes, it's close.");  // the event's spacing stays with the next word
  ASSERT_EQ(heard.words.size(), 7u);
  EXPECT_EQ(heard.words[4].text, "  Yes,");
  EXPECT_EQ(heard.words[4].speaker, "speaker_1");
  EXPECT_DOUBLE_EQ(heard.words[0].start, 0.119);
  // A log probability becomes a probability through exp: -0.9 gives about 0.407, compared here as
  // a float.
  EXPECT_FLOAT_EQ(*heard.words[3].confidence, static_cast<float>(std::exp(-0.9)));
  EXPECT_DOUBLE_EQ(heard.words[6].end, 3.52);  // an end before the start ends at the start
}

TEST(ScribeParse, ItemsToWords) {
  // words holds a bare JSON array, which the loop wraps into a reply. In the second case both
  // spacings gather in front of the next word while the event's text is left out, giving " \nb"; b
  // has no start of its own, so it takes 1, the end of a.
  struct Case { const char* name; std::string words; std::vector<std::string> texts; std::vector<double> starts; };
  const Case cases[] = {
      {"word, one space, word",
       R"([{"text":"Hi","type":"word"},{"text":" ","type":"spacing"},{"text":"there","type":"word"}])",
       {"Hi", " there"}, {0, 0}},
      {"two spacings and an event before a word",
       R"([{"text":"a","type":"word","end":1},{"text":" ","type":"spacing"},{"text":"[x]","type":"audio_event"},{"text":"\n","type":"spacing"},{"text":"b","type":"word"}])",
       {"a", " \nb"}, {0, 1}},
      {"a missing start follows the last word's end",
       R"([{"text":"a","type":"word","start":1,"end":2.5},{"text":"b","type":"word","end":3}])",
       {"a", "b"}, {1, 2.5}},
      {"an empty word keeps its spacing; trailing spacing is dropped",
       R"([{"text":" ","type":"spacing","speaker_id":"s9"},{"text":"","type":"word"},{"text":" ","type":"spacing"}])",
       {" "}, {0}},
      {"only spacing", R"([{"text":" ","type":"spacing"}])", {}, {}},
  };
  for (const auto& c : cases) {
    const Heard heard = parse(R"({"words":)" + c.words + "}");
    std::vector<std::string> texts;
    std::vector<double> starts;
    for (const auto& w : heard.words) {
      texts.push_back(w.text);
      starts.push_back(w.start);
      EXPECT_EQ(w.speaker, std::nullopt) << c.name;  // a spacing's speaker is never used
    }
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_FALSE(heard.has_speakers) << c.name;
    EXPECT_FALSE(heard.has_confidence) << c.name;
  }
  // A logprob of 0 is exp(0) = 1, full confidence, and must not be taken for a missing value.
  const Heard sure = parse(R"({"language_code":null,"words":[{"text":"a","type":"word","logprob":0,"speaker_id":"x"}]})");
  EXPECT_EQ(sure.words[0].confidence, 1.0f);
  EXPECT_EQ(sure.language, std::nullopt);
  // An absent words member means an empty transcript, whereas one of the wrong type, as in the
  // next test, is an error.
  EXPECT_TRUE(parse("{}").words.empty());
}

TEST(ScribeParse, UnreadableReplies) {
  const char* const replies[] = {
      R"({"words":[{"text":"a"}]})",                           // no type
      R"({"words":[{"text":"a","type":"word","type":"word"}]})",  // a key twice
      R"({"words":[{"text":"a","type":"word","start":"0"}]})",  // a wrong type
      R"({"words":{}})", "not json", "[]",
  };
  // Returning at all counts as a failure here, but ADD_FAILURE does not end the loop, so the
  // remaining replies are still tried.
  for (const char* reply : replies) {
    try {
      parse(reply);
      ADD_FAILURE() << "read " << reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Json) << reply;
    }
  }
}

}  // namespace
}  // namespace varnelle::scribe

#include <thread>

#include "base/files.hpp"
#include "core/engines/billed.hpp"
#include "fakes/http_server.hpp"
#include "support/error_text.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::scribe {
namespace {

// The defaulted equality compares the four strings, so comparing two vectors of parts checks
// names, bytes and order together.
struct FormPart {
  std::string name, filename, content_type, content;
  bool operator==(const FormPart&) const = default;
};

// A fake speech-to-text endpoint that keeps the form's parts in the order they came.
class FakeScribe {
 public:
  // status and body are captured by value because the handler runs after the constructor has
  // returned. The route is registered before the server starts, so it is in place for the first
  // request.
  explicit FakeScribe(int status = 200, std::string body = R"({"language_code":"eng","words":[]})") {
    server_.routes().Post("/speech-to-text", [this, status, body](const httplib::Request&, httplib::Response& res,
                                                                 const httplib::ContentReader& read) {
      // Held for the whole read, so parts() cannot copy a half-received form.
      std::lock_guard lock(mutex_);
      // The first callback opens a part when its header arrives; the second receives its bytes,
      // which may come in several pieces and are appended to the latest part. Returning true asks
      // for more.
      read(
          [this](const httplib::MultipartFormData& header) {
            parts_.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [this](const char* data, std::size_t size) {
            parts_.back().content.append(data, size);
            return true;
          });
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.start();
  }
  std::string base() const { return server_.url(); }
  std::vector<FormPart> parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
  }
  std::vector<testing::SeenRequest> requests() const { return server_.requests(); }

 private:
  testing::FakeServer server_;
  mutable std::mutex mutex_;
  // Grows with each request and is not cleared, so a test that needs a fresh form makes another
  // FakeScribe.
  std::vector<FormPart> parts_;
};

std::filesystem::path sound_file() {
  const auto path = testing::temp_dir("scribe") / "audio.wav";
  // The length 16 is needed because the literal holds four zero bytes: read as a C string it would
  // end after RIFF. With 5000 filler bytes the file is 5016 bytes long. Its header has no format
  // chunk, so it also serves as the sound of no known length.
  write_atomic(path, std::string("RIFF\0\0\0\0WAVEdata", 16) + std::string(5000, '\x7f'));
  return path;
}

// Scribe's one answer is the reply, which the job keeps: it keeps nothing itself.
engines::Paid unused_shelf() { return {paid::Shelf(testing::temp_dir("shelf")), {}}; }

// Turns the outcome into text. A run that succeeds returns a marker that matches none of the
// expected messages, so a missing failure shows up as a mismatch.
std::string failure(Scribe scribe, const std::filesystem::path& audio, Hints hints = {}) {
  try {
    scribe.transcribe(audio, hints, unused_shelf(), {});
  } catch (const Error& e) {
    return e.text();
  }
  return "(no failure)";
}

TEST(ScribeRequest, ExactMultipartForm) {
  const auto audio = sound_file();
  const std::string wav = read_bytes(audio);
  FakeScribe fake;
  const std::string reply = Scribe({fake.base(), [] { return "sk-test"; }}).transcribe(audio, {}, unused_shelf(), {});
  EXPECT_EQ(reply, R"({"language_code":"eng","words":[]})");
  const std::vector<FormPart> five = {
      {"model_id", "", "", "scribe_v2"},
      {"diarize", "", "", "true"},
      {"timestamps_granularity", "", "", "word"},
      {"tag_audio_events", "", "", "false"},
      {"file", "audio.wav", "audio/wav", wav},
  };
  EXPECT_EQ(fake.parts(), five);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("xi-api-key"), "sk-test");
  EXPECT_THAT(seen[0].header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_FALSE(seen[0].header("Content-Length").empty());  // the file's length is declared, not chunked

  FakeScribe hinted;
  Scribe({hinted.base(), [] { return "sk-test"; }}).transcribe(audio, {"zh", 2}, unused_shelf(), {});
  // Hints add their parts after the file, in this order, and the speaker count 2 travels as text.
  auto seven = five;
  seven.push_back({"language_code", "", "", "zh"});
  seven.push_back({"num_speakers", "", "", "2"});
  EXPECT_EQ(hinted.parts(), seven);
}

TEST(ScribeRequest, EachFailureWorded) {
  const auto audio = sound_file();
  const auto key = [] { return std::string("sk-test"); };
  struct Case { int status; std::string body; std::string message; };
  // The wording follows the status and, in part, the body. 402 and 429 both point at the plan's
  // credit, and detail may be a string or an object holding a message. The last two rows share
  // status 503: the one with a detail is an ordinary refusal, the one without is told as a lost
  // paid answer, and its 300 characters are not quoted.
  const Case cases[] = {
      {401, R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})",
       "ElevenLabs did not accept the key (Invalid API key). Save a new key, then resume."},
      {402, R"({"detail":"Out of credit"})",
       "ElevenLabs refused the run (Out of credit). Check your plan's credit, then resume."},
      {429, R"({"detail":"Too many"})", "ElevenLabs refused the run (Too many). Check your plan's credit, then resume."},
      {403, R"({"detail":"Forbidden here"})",
       "ElevenLabs answered 403 Forbidden (Forbidden here). Resume to try again."},
      {503, R"({"detail":"Busy"})", "ElevenLabs answered 503 Service Unavailable (Busy). Resume to try again."},
      // Not ElevenLabs' own answer: a gateway's page, so the transcript may have been made.
      {503, std::string(300, 'x'),
       "Scribe's transcript was paid for, but its answer never came: 503 Service Unavailable came in its place, so "
       "it is lost. Try again to ask for it again; it is billed again."},
  };
  for (const auto& c : cases) {
    FakeScribe fake(c.status, c.body);
    EXPECT_EQ(failure(Scribe({fake.base(), key}), audio), c.message) << c.status;
  }

  const std::string unreachable =
      failure(Scribe({"http://127.0.0.1:" + std::to_string(testing::closed_port()), key}), audio);
  // The two ends are fixed but not the reason between them, which comes from the failed connection
  // and can differ by system.
  EXPECT_THAT(unreachable, ::testing::StartsWith("Could not reach ElevenLabs: "));
  EXPECT_THAT(unreachable, ::testing::EndsWith(". Check the connection, then resume."));

  testing::FakeServer cut;
  cut.routes().Post("/speech-to-text", [](const httplib::Request&, httplib::Response& res) {
    // Declares 1000 bytes but sends 9, so the client sees the body end early. The answer had
    // begun, so the transcript counts as paid for, unlike with the unreachable address above.
    res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("{\"words\":", 9);
      return false;  // the connection drops mid-body
    });
  });
  cut.start();
  const std::string cut_off = failure(Scribe({cut.url(), key}), audio);
  EXPECT_THAT(cut_off, ::testing::StartsWith("Scribe's transcript was paid for, but its answer was cut off on the way ("));
  EXPECT_THAT(cut_off, ::testing::EndsWith("), so it is lost. Try again to ask for it again; it is billed again."));
}

TEST(ScribeRequest, NothingSentWithoutTheFileOrTheKey) {
  FakeScribe fake;
  // Records whether the key callback ran. It must stay false: the missing file is noticed before
  // the key is asked for.
  bool asked = false;
  const auto missing = testing::temp_dir("scribe") / "gone.wav";
  try {
    Scribe({fake.base(), [&] { asked = true; return std::string("k"); }}).transcribe(missing, {}, unused_shelf(), {});
    ADD_FAILURE() << "sent a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
  EXPECT_FALSE(asked);
  // An Error thrown by the key callback must come through with its text unchanged.
  EXPECT_EQ(failure(Scribe({fake.base(), [] () -> std::string {
                      throw Error::message("No ElevenLabs key is saved. Add it on this screen or in Settings, then resume.");
                    }}),
                    sound_file()),
            "No ElevenLabs key is saved. Add it on this screen or in Settings, then resume.");
  EXPECT_TRUE(fake.requests().empty());
}

// Scribe says nothing until it has heard the whole file, so the wait for it
// grows with the sound's length: a long film is never cut off while it is
// worked on. The door's stall is shortened here as the film is (a feature
// film's two hours as 1.5 s), and the service stays silent for longer than
// that stall. A file ffprobe cannot time keeps the door's own bound.
TEST(ScribeRequest, WaitsAsLongAsTheSoundRuns) {
  // The times are chosen against each other: the service is silent for 700 ms, past the 100 ms
  // stall set here but well inside the film's 1.5 s. A wait that follows the film's length gets
  // the reply, while the plain 100 ms bound gives up.
  engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(100)});
  const auto film = testing::temp_dir("scribe") / "film.wav";
  ASSERT_TRUE(testing::make_tone(film, 1.5));
  struct Case { const char* name; std::filesystem::path audio; bool answered; };
  const Case cases[] = {{"a film of 1.5 s", film, true}, {"a sound of no known length", sound_file(), false}};
  for (const Case& c : cases) {
    testing::FakeServer slow;
    slow.routes().Post("/speech-to-text", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // not a bound: the service at work
      res.set_content(R"({"language_code":"eng","words":[]})", "application/json");
    });
    slow.start();
    const paid::Shelf shelf(testing::temp_dir("shelf"));
    const engines::Paid paid{shelf, {}, "reply"};
    std::string reply;
    const std::string failed = testing::error_text(
        [&] { reply = Scribe({slow.url(), [] { return "sk-test"; }}).transcribe(c.audio, {}, paid, {}); });
    if (c.answered) {
      EXPECT_EQ(reply, R"({"language_code":"eng","words":[]})") << c.name << ": " << failed;
    } else {
      EXPECT_TRUE(paid::tells_lost(failed, "Scribe's transcript")) << c.name << ": " << failed;
    }
  }
  engines::set_billed_limits_for_tests(std::nullopt);
}

}  // namespace
}  // namespace varnelle::scribe
