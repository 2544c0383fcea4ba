/*
 * Checks two ways of judging whether a film's speakers are male or female: by measuring pitch in
 * audio cut from the film, and by asking Gemini to listen to clips. The pitch tests go from
 * subtitle cues to lines grouped by speaker label, then to ffmpeg arguments, pitches and a median.
 * The Gemini tests run ask_gemini against a local server that plays both the upload and the
 * content service, and count the content calls to show when a kept answer spares one. Clips are
 * written afresh before each such call, because a call deletes the ones it has dealt with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/engines/gemini.hpp"
#include "core/voice/sex.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "platform/keystore.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voice::sex {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

// The samples are spaced for 16000 Hz, the rate listen_args asks ffmpeg for, so a tone of hz
// repeats every 16000 / hz samples.
std::vector<std::int16_t> sine(double hz, std::size_t n, double amplitude = 12000) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
  return out;
}

// Each call makes its own film.km.srt through temp_dir and returns the path, so a test can hand it
// straight to detect, lines or clips.
fs::path srt_of(const std::string& text) {
  const fs::path path = testing::temp_dir("sex") / "film.km.srt";
  testing::write_text(path, text);
  return path;
}

// The blank line at the end closes the cue, so the results can be joined with + into one subtitle
// file.
std::string cue(int n, const char* from, const char* to, const char* text) {
  return std::to_string(n) + "\n" + from + " --> " + to + "\n" + text + "\n\n";
}

TEST(SexFromPitch, RealFfmpegHearsALowAndAHighVoice) {
  const fs::path film = testing::temp_dir("pitch") / "film.wav";
  // The tone is 120 Hz for the first five seconds and 220 Hz after that. The commas inside the
  // expression are escaped because ffmpeg would otherwise read them as separators between filters.
  // The 48000 Hz source also makes the cut resample to 16000 Hz.
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i",
                                   "aevalsrc=if(lt(t\\,5)\\,0.5*sin(2*PI*120*t)\\,0.5*sin(2*PI*220*t)):s=48000:d=10",
                                   "-ac", "1", film.string()}));
  // No cue crosses the change of tone at 5 s, so each speaker has one pitch. S3 lasts 30 ms, which
  // is 480 samples at 16000 Hz and less than the 886 one frame needs, so S3 gets no guess at all.
  const fs::path srt = srt_of(cue(1, "00:00:00,500", "00:00:02,000", "[S1] low") +
                              cue(2, "00:00:02,500", "00:00:04,500", "[S1] low again") +
                              cue(3, "00:00:05,500", "00:00:08,500", "[S2] high") +
                              cue(4, "00:00:09,000", "00:00:09,030", "[S3] too short to judge"));
  const Guesses got = detect(srt, film);
  ASSERT_EQ(got.size(), 2u) << json::compact(json::Ordered(got));
  EXPECT_EQ(got.at("S1").gender, "male");
  // Pitch comes in steps of whole lags: 16000 / 120 is 133.3, the nearest lag is 133, and 16000 /
  // 133 is 120.3, given as 120.
  EXPECT_EQ(got.at("S1").hz, 120u);
  EXPECT_EQ(got.at("S2").gender, "female");
  // The 220 Hz period is 72.7 samples, between two lags: 73 gives 219.2 Hz and 72 gives 222.2 Hz,
  // hence a range and not one value.
  EXPECT_GE(got.at("S2").hz, 219u);
  EXPECT_LE(got.at("S2").hz, 222u);
  // The first 30 characters are enough to pin the order of the keys, and they stop before the last
  // digit of the pitch.
  EXPECT_EQ(json::compact(json::Ordered(got)).substr(0, 30), R"({"S1":{"gender":"male","hz":12)");
}

TEST(SexFromPitch, PitchesOfCutsAndTheMedianDecides) {
  // A frame reads 640 samples and the same 640 shifted by up to 246, so 886 is the least that
  // yields a pitch and 885 is one short.
  EXPECT_TRUE(pitches(sine(160, 885)).empty()) << "shorter than one frame";
  EXPECT_TRUE(pitches(std::vector<std::int16_t>(16000, 0)).empty()) << "silence";
  // A sine's mean square is half its squared amplitude: 150 gives 11250, under the floor of 40000
  // that a frame must reach.
  EXPECT_TRUE(pitches(sine(160, 16000, 150)).empty()) << "too quiet";
  // One frame needs 886 samples and each further one starts 320 later, so nine more make ten. At
  // 160 Hz the period is exactly 100 samples, so the result is 160 with no rounding.
  const auto at_lag_100 = pitches(sine(160, 886 + 320 * 9));
  ASSERT_EQ(at_lag_100.size(), 10u);
  for (float p : at_lag_100) EXPECT_EQ(p, 160.0f);

  // An empty want means there are too few pitches to judge by.
  struct Case { std::vector<float> list; std::optional<Guess> want; };
  // The first two rows show that 25 pitches are needed. The next two bracket the border between
  // the sexes: lag 100 gives 160 Hz and female, lag 101 gives 158.4 Hz and male. In the 26-value
  // rows the deciding value is at index 13 once sorted: with thirteen 150s that is a 170, with
  // fourteen it is still a 150.
  const Case cases[] = {
      {std::vector<float>(24, 200.0f), std::nullopt},
      {std::vector<float>(25, 16000.0f / 100), Guess{"female", 160}},
      {std::vector<float>(25, 16000.0f / 101), Guess{"male", 158}},
      // Even counts take the upper middle value.
      {[] { std::vector<float> v(13, 150.0f); v.resize(26, 170.0f); return v; }(), Guess{"female", 170}},
      {[] { std::vector<float> v(14, 150.0f); v.resize(26, 170.0f); return v; }(), Guess{"male", 150}},
  };
  for (const auto& c : cases) EXPECT_EQ(guess(c.list), c.want) << c.list.size();
}

// The tracker as its rules state it, one lag at a time: the fast one must
// give the very same floats.
std::vector<float> plain_pitches(const std::vector<std::int16_t>& s) {
  // Sums run in index order with plain floats on purpose. Float addition depends on its order, so
  // regrouping the loops could change the last bits and break the exact comparison with pitches.
  std::vector<float> out;
  // Frames start every 320 samples, which is 20 ms, and a tail too short for the longest lag is
  // left out.
  for (std::size_t at = 0; at + 886 <= s.size(); at += 320) {
    std::vector<float> x(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at) + 886);
    float e = 0;
    for (std::size_t j = 0; j < 640; ++j) e += x[j] * x[j];
    // A quiet frame adds nothing to the list, so the result can be shorter than the number of
    // frames.
    if (e / 640 < 40000) continue;
    std::vector<float> r;
    // Lags 45 to 246 cover pitches from about 356 Hz down to 65 Hz. Entry i of r belongs to lag i
    // + 45.
    for (std::size_t k = 45; k <= 246; ++k) {
      float c = 0, q = 0;
      for (std::size_t j = 0; j < 640; ++j) c += x[j] * x[j + k];
      for (std::size_t j = 0; j < 640; ++j) q += x[j + k] * x[j + k];
      // Dividing by the energy of both windows makes the score independent of loudness, with 1 for
      // a perfect repeat. The floor of 1 keeps the division defined when the shifted window is all
      // zeros.
      r.push_back(c / std::max(std::sqrt(e * q), 1.0f));
    }
    float m = 0;
    for (float v : r) m = std::max(m, v);
    // A best score under 0.6 means the frame does not repeat clearly enough to have a pitch.
    if (m < 0.6f) continue;
    // The first lag within 90% of the best is taken, then followed up to its local peak. At 160 Hz
    // both 100 and 200 samples match almost equally well, and taking the plain maximum could pick
    // 200 and report 80 Hz. The first loop needs no bounds check, because the best score itself
    // passes the test.
    std::size_t i = 0;
    while (r[i] < 0.9f * m) ++i;
    while (i + 1 < r.size() && r[i + 1] > r[i]) ++i;
    out.push_back(16000.0f / static_cast<float>(i + 45));
  }
  return out;
}

TEST(SexFromPitch, TheFastTrackerGivesThePlainSums) {
  // Two seconds gliding from 90 to 290 Hz, with a second harmonic and a repeatable jitter of -150
  // to 150, so the two trackers are compared over many lags and on uneven samples. The sum stays
  // within 12150, well inside 16 bits.
  std::vector<std::int16_t> glide(32000);
  double phase = 0;
  for (std::size_t i = 0; i < glide.size(); ++i) {
    // The phase is accumulated rather than computed from i, so the pitch can change at each sample
    // without a jump in the wave.
    phase += 2 * M_PI * (90 + 200 * static_cast<double>(i) / 32000) / 16000;
    glide[i] = static_cast<std::int16_t>(9000 * std::sin(phase) + 3000 * std::sin(2 * phase + 0.3) + (i * 7919 % 301) - 150);
  }
  const auto fast = pitches(glide);
  EXPECT_EQ(fast, plain_pitches(glide));
  // Two empty lists would also be equal. At most 98 frames fit here, and more than half must carry
  // a pitch for the comparison to mean something.
  EXPECT_GT(fast.size(), 50u);
}

TEST(SexFromPitch, LinesSortLabelsByBytesAndLinesLongestFirst) {
  // The cues cover a label with two digits, a cue with no label, two S2 lines of equal length and
  // a cue that lasts no time.
  const fs::path srt = srt_of(cue(1, "00:00:01,000", "00:00:02,000", "[S2] a") + cue(2, "00:00:03,000", "00:00:05,000", "[S10] b") +
                              cue(3, "00:00:06,000", "00:00:07,000", "none") + cue(4, "00:00:08,000", "00:00:09,000", "[S2] c") +
                              cue(5, "00:00:10,000", "00:00:12,000", "[S2] d") + cue(6, "00:00:13,000", "00:00:13,000", "[S1] e"));
  const LineMap map = lines(srt);
  std::vector<std::string> labels;
  for (const auto& [label, list] : map) labels.push_back(label);
  // Byte order puts S10 before S2 and capitals before small letters. The cue without a label is
  // filed under "all".
  EXPECT_EQ(labels, (std::vector<std::string>{"S1", "S10", "S2", "all"}));
  // The two-second line comes first, and the two one-second lines keep their order in time.
  EXPECT_EQ(map.at("S2"), (std::vector<Line>{{10000, 12000}, {1000, 2000}, {8000, 9000}}));
  // The line lasts 6.544 s but only 6 s are asked for. Times are written in seconds with three
  // decimals.
  EXPECT_EQ(listen_args("/f.mkv", {83456, 90000}),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-ss", "83.456", "-t", "6.000", "-i", "/f.mkv", "-vn",
                                      "-ac", "1", "-ar", "16000", "-f", "s16le", "-"}));
  // Index 6 is the value that follows -t.
  EXPECT_EQ(listen_args("/f.mkv", map.at("S1")[0])[6], "0.000") << "an end not after the start";
  const std::vector<Line> two = {{0, 2500}, {1000, 1500}};
  // Each line is its own input, with its seek and length ahead of -i, and concat joins as many
  // inputs as there are lines.
  EXPECT_EQ(clip_args("/f.mkv", two, "/w/S1.flac"),
            (std::vector<std::string>{"-y", "-nostdin", "-v", "error", "-ss", "0.000", "-t", "2.500", "-i", "/f.mkv",
                                      "-ss", "1.000", "-t", "0.500", "-i", "/f.mkv", "-filter_complex",
                                      "[0:a][1:a]concat=n=2:v=0:a=1", "-ac", "1", "-ar", "16000", "-c:a", "flac",
                                      "/w/S1.flac"}));
  // Three longest lines per label, at most 6 s each: S10 2 s, S2 2+1+1 s, all 1 s, S1 0 s.
  EXPECT_DOUBLE_EQ(hours_sent(srt), 7.0 / 3600);
  EXPECT_EQ(error_text([] { lines("/no/such/film.km.srt"); }).empty(), false);
}

TEST(SexFromPitch, OneFailingCutFailsTheCall) {
  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir{"VARNELLE_BIN_DIR", bin.string()};
  fakes::write_program(bin, "ffmpeg", "case \"$*\" in *' 3.000 '*) echo ' Invalid data found ' >&2; exit 1;; esac\n"
                                      "head -c 64000 /dev/zero");
  const fs::path srt = srt_of(cue(1, "00:00:01,000", "00:00:02,000", "[S1] a") + cue(2, "00:00:03,000", "00:00:04,000", "[S2] b"));
  // S1's cut works, yet no partial result is returned. The spaces around ffmpeg's message are
  // trimmed.
  EXPECT_EQ(error_text([&] { detect(srt, "/film.mkv"); }), "ffmpeg failed: Invalid data found");
  EXPECT_EQ(error_text([&] { clips(srt, "/film.mkv", testing::temp_dir("clips") / "sex"); }),
            "ffmpeg failed: Invalid data found");
}

// ---- asking Gemini -------------------------------------------------------------

TEST(SexFromGemini, AnswerKeepsWellFormedSpeakersOnly) {
  struct Case { const char* text; const char* want; };
  // The "Speaker " that the question puts before a label is stripped, even twice, but only in that
  // exact case. An entry with a missing or non-text tag, or a gender not spelled as asked, is
  // skipped without failing the rest. For a repeated tag the last entry wins. The pitch is 0
  // because nothing was measured.
  const Case cases[] = {
      {R"( {"speakers":[{"tag":"Speaker S2","gender":"female"}]} )", R"({"S2":{"gender":"female","hz":0}})"},
      {R"({"speakers":[{"tag":"  S3 ","gender":"male"},{"tag":"Speaker Speaker S1","gender":"male"}]})",
       R"({"S1":{"gender":"male","hz":0},"S3":{"gender":"male","hz":0}})"},
      {R"({"speakers":[{"tag":"speaker S1","gender":"male"}]})", R"({"speaker S1":{"gender":"male","hz":0}})"},
      {R"({"speakers":[{"tag":"S1","gender":"Male"},{"gender":"male"},{"tag":5,"gender":"male"}]})", "{}"},
      {R"({"speakers":[{"tag":"S1","gender":"male"},{"tag":"S1","gender":"female"}]})", R"({"S1":{"gender":"female","hz":0}})"},
      {"{}", "{}"},
      {R"({"speakers":5})", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(json::Ordered(answer(c.text))), c.want) << c.text;
  // Only the two ends of the message are compared, which leaves the parser's own wording in
  // between free to change.
  EXPECT_EQ(error_text([] { answer("not json"); }).rfind("Gemini's answer was not the JSON asked for (", 0), 0u);
  EXPECT_TRUE(error_text([] { answer("not json"); }).ends_with("). Try again."));
}

TEST(SexFromGemini, QuestionNamesEachClipAfterTheInstructions) {
  // Each clip becomes two parts, its label as text and then its file, so the label stands right
  // before the voice it names. The schema limits gender to the two words that answer accepts.
  EXPECT_EQ(json::compact(question({{"S1", "https://f/1"}})),
            R"({"contents":[{"parts":[{"text":"Each audio clip below is one speaker from a film: a few of their lines )"
            R"(joined together. Listen to each voice and say whether the speaker is male or female. Judge by the )"
            R"(voice, not by the words. Answer for every label."},{"text":"Speaker S1:"},{"fileData":{"fileUri":)"
            R"("https://f/1","mimeType":"audio/flac"}}],"role":"user"}],"generationConfig":{"responseJsonSchema":)"
            R"({"properties":{"speakers":{"items":{"properties":{"gender":{"enum":["male","female"],"type":"string"},)"
            R"("tag":{"type":"string"}},"required":["tag","gender"],"type":"object"},"type":"array"}},"required":)"
            R"(["speakers"],"type":"object"},"responseMimeType":"application/json"}})");
}

// Gemini's file store and content service on 127.0.0.1.
struct Gemini {
  testing::FakeServer server;
  // Atomic because the server's handlers change the counters while the test's own thread reads
  // them.
  std::atomic<int> starts{0};
  std::atomic<int> asked{0};  // content calls: the paid ones
  int fail_start = 0;  // the upload that is refused, counting from 1
  // Optional so that it can be filled in the constructor's body, after the server has started.
  std::optional<ScopedEnv> uploads;
  keystore::MemoryStore store;
  // Has to stay below store, which it is built from, since members are constructed in the order
  // they are declared.
  keys::KeyStore keys{store, "test"};

  // An upload takes two requests: the start answers with an address in a header, and the bytes
  // posted there are answered with the file's URI. The handlers capture this, so the object must
  // stay where it was built.
  Gemini() {
    server.routes().Post("/upload/v1beta/files", [this](const httplib::Request&, httplib::Response& res) {
      const int n = ++starts;
      if (n == fail_start) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"store is down"}})", "application/json");
        return;
      }
      // The number of the start goes into the address and from there into the URI, which lets a
      // test tell which upload each file came from.
      res.set_header("x-goog-upload-url", server.url("/store/" + std::to_string(n)));
    });
    server.routes().Post(R"(/store/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"file":{"uri":"https://files.example/)" + std::string(req.matches[1]) + R"(","state":"ACTIVE"}})",
                      "application/json");
    });
    server.routes().Post(R"(/v1beta/models/([^:]+):generateContent)",
                         [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      // The reply names S1 as male whatever was asked. The guesses are JSON inside a JSON string,
      // hence the doubled escapes.
      res.set_content(
          R"({"candidates":[{"content":{"parts":[{"text":"{\"speakers\":[{\"tag\":\"S1\",\"gender\":\"male\"}]}"}]}}]})",
          "application/json");
    });
    server.start();
    uploads.emplace("VARNELLE_GEMINI_STT_URL", server.url("/"));
    keys.set(keys::KeyId::Gemini, "test-key");
  }
};

TEST(SexFromGemini, UploadsEachClipThenAsksOnce) {
  Gemini g;
  const fs::path folder = testing::temp_dir("clips");
  Clips clips;
  for (const char* label : {"S1", "S2"}) {
    testing::write_text(folder / (std::string(label) + ".flac"), "fLaC");
    clips.emplace_back(label, folder / (std::string(label) + ".flac"));
  }
  const Guesses got =
      ask_gemini(clips, "m", paid::Shelf(testing::temp_dir("answers")), {}, g.keys, g.server.url("/v1beta"));
  // S2 was sent but the reply leaves it out, so it has no entry.
  EXPECT_EQ(json::compact(json::Ordered(got)), R"({"S1":{"gender":"male","hz":0}})");
  const auto requests = g.server.requests();
  // Two requests for each of the two clips, then one content call for both together.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "qzmv") << "the override's placeholder";
  EXPECT_EQ(requests[4].header("x-goog-api-key"), "test-key");
  EXPECT_EQ(requests[4].body, json::compact(question({{"S1", "https://files.example/1"}, {"S2", "https://files.example/2"}})));
  EXPECT_FALSE(fs::exists(folder / "S1.flac"));
  EXPECT_FALSE(fs::exists(folder / "S2.flac"));
}

TEST(SexFromGemini, AFailedUploadEndsTheCallAndKeepsTheClipsNotSent) {
  Gemini g;
  // Starts are counted from 1, so S1 and S2 go through and S3 is refused.
  g.fail_start = 3;
  const fs::path folder = testing::temp_dir("clips");
  Clips clips;
  for (int i = 1; i <= 5; ++i) {
    const fs::path path = folder / ("S" + std::to_string(i) + ".flac");
    testing::write_text(path, "fLaC");
    clips.emplace_back("S" + std::to_string(i), path);
  }
  EXPECT_EQ(error_text([&] {
              ask_gemini(clips, "m", paid::Shelf(testing::temp_dir("answers")), {}, g.keys, g.server.url("/v1beta"));
            }),
            "Gemini answered 500 Internal Server Error (store is down). Resume to try again.");
  // The clips already uploaded are gone, while S3, whose upload was refused, and the two never
  // tried are still there.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(fs::exists(clips[i - 1].second), i >= 3) << i;
  EXPECT_EQ(g.server.requests().size(), 5u) << "two uploads of two requests, then the refused start";
}

// Gemini's answer is kept under the key of what it answers (the model and the
// clips by content) before it is read: asked again for the same clips, it is
// given back without a call, and one the disk refuses is held for that next
// time. Another model or another clip is a new question.
TEST(SexFromGemini, AnAnswerIsKeptForItsRequestAndGivenBackWithoutASecondCall) {
  // One server and one shelf serve all the steps, so the count of content calls adds up and each
  // step builds on what the earlier ones kept.
  Gemini g;
  const fs::path folder = testing::temp_dir("clips");
  const fs::path root = testing::temp_dir("film");
  const paid::Shelf shelf(root / ".work" / "sex");
  struct Step {
    const char* name;
    std::string model;
    std::string s2;  // the bytes of speaker 2's clip
    bool refused;    // the disk refuses the answer's file
    int asked;       // content calls so far
    bool held;       // the call fails saying the answer is held
  };
  // The fourth step pays but cannot save, so it fails and the answer is held. The fifth gets the
  // held answer without an error or a call although the disk still refuses it, and the sixth lets
  // it be written. That makes three distinct requests, so three calls and three kept files.
  const Step steps[] = {
      {"first", "m", "fLaC two", false, 1, false},
      {"the same clips again", "m", "fLaC two", false, 1, false},
      {"another clip", "m", "fLaC 2", false, 2, false},
      {"another model, on a full disk", "m2", "fLaC two", true, 3, true},
      {"the same again, the disk still full", "m2", "fLaC two", true, 3, false},
      {"the same again, with room", "m2", "fLaC two", false, 3, false},
  };
  for (const Step& step : steps) {
    // Both clips are written again at each step, because the call before deleted them.
    testing::write_text(folder / "S1.flac", "fLaC one");
    testing::write_text(folder / "S2.flac", step.s2);
    const Clips clips{{"S1", folder / "S1.flac"}, {"S2", folder / "S2.flac"}};
    // As a full disk does for a file as big as the answer: its temporary file cannot be made.
    const fs::path in_the_way = shelf.file("guess-" + paid::key_of(request(clips, step.model)) + ".tmp~");
    // The child x makes this a directory with something in it, which cannot be overwritten or
    // unlinked as a plain file could.
    if (step.refused) fs::create_directories(in_the_way / "x");
    std::string error;
    Guesses got;
    try {
      got = ask_gemini(clips, step.model, shelf, {}, g.keys, g.server.url("/v1beta"));
    } catch (const Error& e) {
      error = e.text();
    }
    EXPECT_EQ(error.starts_with("Gemini's guess of the speakers' sex could not be saved (") &&
                  error.ends_with("). It is held until it can be saved, so asking again pays nothing: free some "
                                  "space and ask again before quitting the studio."),
              step.held)
        << step.name << ": " << error;
    if (!step.held) {
      EXPECT_EQ(error, "") << step.name;
      EXPECT_EQ(json::compact(json::Ordered(got)), R"({"S1":{"gender":"male","hz":0}})") << step.name;
    }
    EXPECT_EQ(g.asked, step.asked) << step.name;
    // The clips go away even when the answer came from the shelf or could not be saved.
    EXPECT_FALSE(fs::exists(folder / "S1.flac")) << step.name;
    if (step.refused) fs::remove_all(in_the_way);
  }
  // The held answer was written once the disk took it.
  EXPECT_EQ(shelf.names().size(), 3u);
  EXPECT_TRUE(shelf.lost().empty());
}

TEST(SexFromGemini, AKeptAnswerThatIsNotGuessesIsDroppedSoTheNextAskPays) {
  Gemini g;
  const fs::path folder = testing::temp_dir("clips");
  const paid::Shelf shelf(testing::temp_dir("answers"));
  testing::write_text(folder / "S1.flac", "fLaC one");
  const Clips clips{{"S1", folder / "S1.flac"}};
  // The name has to match the one ask_gemini works out from the same clips and model, or the
  // planted answer would not be found.
  const std::string name = "guess-" + paid::key_of(request(clips, "m")) + ".json";
  shelf.keep(name, R"({"candidates":[{"content":{"parts":[{"text":"not json"}]}}]})");
  EXPECT_TRUE(error_text([&] { ask_gemini(clips, "m", shelf, {}, g.keys, g.server.url("/v1beta")); })
                  .starts_with("Gemini's answer was not the JSON asked for ("));
  // The bad answer was read from the shelf, with no content call, and then removed. Had it stayed,
  // each later ask would fail on it again.
  EXPECT_EQ(g.asked, 0);
  EXPECT_FALSE(shelf.has(name));
  testing::write_text(folder / "S1.flac", "fLaC one");
  EXPECT_EQ(ask_gemini(clips, "m", shelf, {}, g.keys, g.server.url("/v1beta")).at("S1").gender, "male");
  EXPECT_EQ(g.asked, 1);
}

}  // namespace
}  // namespace varnelle::voice::sex
