/*
 * Runs the Gemini client and the piecewise transcription against a local HTTP server that plays
 * the upload, file-state and interaction routes. A run flows from cutting the sound into
 * overlapping FLAC pieces, through upload and polling for each piece, to one run text that parse
 * later joins into a single word list. Waits go through an injected sleeper that records them, so
 * their lengths can be checked without spending the time. Finished replies live on a shelf and
 * upload addresses in notes beside the sound; the resume tests fill these beforehand and then
 * check which requests are still sent.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <fstream>

#include "base/error.hpp"
#include "core/engines/speech/gemini.hpp"
#include "core/media/ffmpeg.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "fakes/sleeps.hpp"
#include "platform/process.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::gemini_stt::gemini_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engines::Word;
using fakes::ScopedEnv;
using fakes::slurp;
using testing::FakeServer;

using testing::error_text;

using fakes::Sleeps;

// Serves as the polled answer and, where a test assigns it to interaction, as an immediate one.
// Its keys are not in sorted order, so a reply that was parsed and written out again differs from
// this text.
const char* kAnswer =
    R"({"id":"i-1","status":"completed","outputs":[{"type":"word_info","text":"Hello","start_offset":"0.5s","end_offset":"0.9s","speaker":"A"}]})";

// A fake Gemini file store and interactions service.
struct Service {
  FakeServer server;
  // Raised on a server thread and read by the test, hence atomic.
  std::atomic<int> starts{0};
  // The default sends the client on to poll; a completed status here ends the piece without a GET.
  // The handlers read these strings without a lock, so a test must change them before it sends a
  // request.
  std::string interaction = R"({"id":"i-1","status":"in_progress"})";
  std::string polled = kAnswer;

  Service() {
    server.routes().Post("/upload/v1beta/files", [this](const httplib::Request&, httplib::Response& res) {
      ++starts;
      res.set_header("x-goog-upload-url", server.url("/store/session-1?upload_id=secret"));
    });
    // PROCESSING makes the client wait and ask for the file's state, which the next route answers
    // with ACTIVE and the address.
    server.routes().Post("/store/session-1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"file":{"name":"files/abc","state":"PROCESSING"}})", "application/json");
    });
    server.routes().Get("/v1beta/files/abc", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"files/abc","state":"ACTIVE","uri":"https://files.example/abc"})", "application/json");
    });
    server.routes().Post("/v1beta/interactions", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(interaction, "application/json");
    });
    server.routes().Get("/v1beta/interactions/i-1", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(polled, "application/json");
    });
    server.start();
  }
  engines::Endpoint endpoint() const { return {server.url(), "qzmv"}; }
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

fs::path flac() {
  const fs::path file = testing::temp_dir("flac") / "piece.flac";
  std::ofstream(file, std::ios::binary) << std::string(777, 'f');
  return file;
}

// A real 16 kHz mono WAV of a speech-like tone.
fs::path wav(double seconds) {
  const fs::path audio = testing::temp_dir("job") / "audio.wav";
  process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=180:duration=" + std::to_string(seconds), "-ac", "1", "-ar", "16000",
                        audio.string()},
                       {},
                       {}};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a path.
  EXPECT_TRUE(process::run(cmd).success());
  return audio;
}

// A WAV that lasts `seconds` at a thousand 8-bit samples a second: long
// enough for several pieces, small enough to make in a test.
fs::path long_wav(double seconds) {
  const fs::path audio = testing::temp_dir("job") / "audio.wav";
  process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=1000:cl=mono", "-t",
                        std::to_string(seconds), "-c:a", "pcm_u8", audio.string()},
                       {},
                       {}};
  EXPECT_TRUE(process::run(cmd).success());
  return audio;
}

// What the job hands the engine for the sound `audio`: a shelf of its own,
// and what the sound is made from.
engines::Paid paid_for(const fs::path& audio) {
  // The shelf sits beside the sound, so two runs with the same audio share it. The JSON goes into
  // piece_of, from which shelf names and upload notes are derived.
  return {paid::Shelf(audio.parent_path() / "paid"), {{"input", "film-hash"}, {"strip_music", false}}};
}

// ---- the client ------------------------------------------------------------

TEST(GeminiClient, WordsEveryRefusal) {
  struct Case { int status; std::string body; std::string message; };
  // The wording depends on status and message. A 400 or 403 whose message speaks of an API key, in
  // whatever letter case, asks for a new key; the 401 and the other 403, which do not mention one,
  // get the general text. 429 counts as a quota refusal even though its message says "API key". A
  // body without an error message is quoted itself, and the quote stops at 200 characters: 250 z's
  // come back as 200.
  const Case cases[] = {
      {400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})",
       "Gemini did not accept the key (API key not valid. Please pass a valid API key.). Save a new key, then resume."},
      {403, R"({"error":{"message":"The Api Key was revoked"}})",
       "Gemini did not accept the key (The Api Key was revoked). Save a new key, then resume."},
      {401, R"({"error":{"message":"Request had invalid authentication credentials"}})",
       "Gemini answered 401 Unauthorized (Request had invalid authentication credentials). Resume to try again."},
      {403, R"({"error":{"message":"Permission denied"}})",
       "Gemini answered 403 Forbidden (Permission denied). Resume to try again."},
      {429, R"({"error":{"message":"API key quota"}})",
       "Gemini refused the run (API key quota). Check your plan's quota or balance, then resume."},
      {402, "", "Gemini refused the run (). Check your plan's quota or balance, then resume."},
      {500, std::string(250, 'z'),
       "Gemini answered 500 Internal Server Error (" + std::string(200, 'z') + "). Resume to try again."},
      {503, R"({"error":{"code":503}})",
       R"(Gemini answered 503 Service Unavailable ({"error":{"code":503}}). Resume to try again.)"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.routes().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    server.start();
    EXPECT_EQ(error_text([&] { gemini_stt::json(http::Request(http::Method::Get, server.url("/x")), {}); }), c.message)
        << c.status;
  }
}

TEST(GeminiClient, ReadsTheCharsetTheReplyNamesAndAnswersJson) {
  FakeServer server;
  server.routes().Get("/latin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // 0xE9 is é in ISO-8859-1 but not valid UTF-8 by itself, so the expected text appears only if
    // the body is converted by the charset named in the header.
    res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
  });
  server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\":1}", "application/json"); });
  server.routes().Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  server.start();
  EXPECT_EQ(error_text([&] { gemini_stt::json(http::Request(http::Method::Get, server.url("/latin")), {}); }),
            "Gemini answered 500 Internal Server Error (caf\u00e9). Resume to try again.");
  EXPECT_EQ(gemini_stt::json(http::Request(http::Method::Get, server.url("/ok")), {})["a"], 1);
  try {
    gemini_stt::json(http::Request(http::Method::Get, server.url("/text")), {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Json);
  }
}

TEST(GeminiClient, ATransportFailureNeverShowsTheAddress) {
  // An upload address carries its own right to upload, so an error text must show neither its
  // query nor the address itself.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/store/session?upload_id=secret";
  const std::string text = error_text([&] { gemini_stt::send(http::Request(http::Method::Get, url), {}); });
  EXPECT_EQ(text.rfind("Could not reach Gemini: ", 0), 0u) << text;
  EXPECT_NE(text.find(". Check the connection, then resume."), std::string::npos) << text;
  EXPECT_EQ(text.find("upload_id"), std::string::npos) << text;
  EXPECT_EQ(text.find("http://"), std::string::npos) << text;
}

TEST(GeminiClient, EndpointFollowsTheOverride) {
  keystore::MemoryStore store;
  keys::KeyStore keys(store, "test");
  {
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", "http://127.0.0.1:9/");
    // The override supplies base and key together and loses its trailing slash. The key store is
    // not consulted, as its read count shows.
    const auto ep = endpoint(keys);
    EXPECT_EQ(ep.base, "http://127.0.0.1:9");
    EXPECT_EQ(ep.key, "qzmv");
    EXPECT_EQ(store.reads(), 0);
  }
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", std::nullopt);
  EXPECT_EQ(error_text([&] { endpoint(keys); }),
            "No Gemini key is saved. Add it on this screen or in Settings, then resume.");
  keys.set(keys::KeyId::Gemini, "k-123");
  EXPECT_EQ(endpoint(keys).base, kPublicBase);
  EXPECT_EQ(endpoint(keys).key, "k-123");
}

TEST(GeminiUpload, StartsUploadsAndWaitsWhileTheFileIsProcessed) {
  Service s;
  Sleeps sleeps;
  // The start request returns the upload address in a header, the bytes go there, and the
  // PROCESSING answer leads to one wait and one state request, whose uri is the result.
  EXPECT_EQ(upload(flac(), s.endpoint(), {}, sleeps.sleeper()), "https://files.example/abc");
  EXPECT_EQ(s.seen(), (std::vector<std::string>{"POST /upload/v1beta/files", "POST /store/session-1",
                                                 "GET /v1beta/files/abc"}));
  const auto r = s.server.requests();
  EXPECT_EQ(r[0].header("x-goog-api-key"), "qzmv");
  EXPECT_EQ(r[0].header("X-Goog-Upload-Protocol"), "resumable");
  EXPECT_EQ(r[0].header("X-Goog-Upload-Command"), "start");
  EXPECT_EQ(r[0].header("X-Goog-Upload-Header-Content-Length"), "777");
  EXPECT_EQ(r[0].header("X-Goog-Upload-Header-Content-Type"), "audio/flac");
  EXPECT_EQ(r[0].header("content-type"), "application/json");
  EXPECT_EQ(r[0].body, R"({"file":{"display_name":"varnelle audio"}})");
  EXPECT_FALSE(r[1].has_header("x-goog-api-key"));  // the upload address carries its own right
  EXPECT_EQ(r[1].target, "/store/session-1?upload_id=secret");
  EXPECT_EQ(r[1].header("Content-Length"), "777");
  EXPECT_EQ(r[1].header("X-Goog-Upload-Offset"), "0");
  EXPECT_EQ(r[1].header("X-Goog-Upload-Command"), "upload, finalize");
  EXPECT_EQ(r[1].body, std::string(777, 'f'));
  EXPECT_EQ(r[2].header("x-goog-api-key"), "qzmv");
  // The wait comes before the state request: had the client asked first, the ACTIVE answer would
  // have left no wait to record.
  EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{2s}));
}

TEST(GeminiUpload, RefusesAnswersWithoutAnAddress) {
  struct Case { const char* name; std::optional<std::string> address; std::string finalized; std::string result; std::size_t requests; };
  // One request means the address was refused before the bytes were sent; two means they were sent
  // and the final answer was judged. No case makes a third, since the client asks again just while
  // the state is PROCESSING: a uri without a state counts as done, and FAILED without a uri ends
  // in the error about the file address.
  const Case cases[] = {
      {"no upload address", std::nullopt, "", "Gemini gave no address to upload to. Resume to try again.", 1},
      {"an address that is not a web address", "file:///etc/passwd", "",
       "Gemini gave no address to upload to. Resume to try again.", 1},
      {"an address with a control byte", "http://127.0.0.1/\x01", "",
       "Gemini gave no address to upload to. Resume to try again.", 1},
      {"a uri without a state", "", R"({"file":{"uri":"gs://x"}})", "gs://x", 2},
      {"neither state nor uri", "", R"({"file":{"name":"files/abc"}})",
       "Gemini's upload answer had no file address. Resume to try again.", 2},
      {"a state other than processing ends the wait", "", R"({"file":{"state":"FAILED"}})",
       "Gemini's upload answer had no file address. Resume to try again.", 2},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.routes().Post("/upload/v1beta/files", [&](const httplib::Request&, httplib::Response& res) {
      // An empty address in the table is replaced by this server's own /put, which cannot be
      // written there because each case starts a new server.
      if (c.address) res.set_header("x-goog-upload-url", c.address->empty() ? server.url("/put") : *c.address);
    });
    server.routes().Post("/put", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.finalized, "application/json");
    });
    server.start();
    std::string result;
    try {
      result = upload(flac(), {server.url(), "k"}, {}, Sleeps().sleeper());
    } catch (const Error& e) {
      result = e.text();
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(GeminiUpload, TriesThreeTimesThreeSecondsApart) {
  for (int failures : {2, 3}) {
    Service s;
    std::atomic<int> tries{0};
    s.server.routes().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      // The path test short-circuits, so the count goes up on upload starts alone. With failures
      // at 2, tries 1 and 2 are answered 500 and the third passes to the normal route; with 3, the
      // third fails as well.
      if (req.path != "/upload/v1beta/files" || ++tries > failures) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 500;
      res.set_content("try " + std::to_string(tries.load()), "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    Sleeps sleeps;
    std::string result;
    try {
      result = upload_with_retries(flac(), s.endpoint(), {}, sleeps.sleeper());
    } catch (const Error& e) {
      result = e.text();
    }
    if (failures == 2) {
      EXPECT_EQ(result, "https://files.example/abc");
      EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{3s, 3s, 2s}));
    } else {
      EXPECT_EQ(result, "Gemini answered 500 Internal Server Error (try 3). Resume to try again.");
      // No wait follows the last try, and the error reported is that of the last try, not the
      // first.
      EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{3s, 3s}));
    }
  }
}

TEST(GeminiUpload, APauseIsNotRetried) {
  Service s;
  int sleeps = 0;
  std::stop_source stop;
  // Acts as a pause during the wait on the PROCESSING file, the first wait of a run whose requests
  // succeed; the stop token itself stays unset.
  engines::Sleeper pause_at_once = [&](std::chrono::milliseconds, std::stop_token) {
    ++sleeps;
    throw Error::paused();
  };
  try {
    upload_with_retries(flac(), s.endpoint(), stop.get_token(), pause_at_once);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused());
  }
  // A retry would sleep between the tries and raise this count to 2.
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(s.starts, 1);
}

// ---- the transcription -------------------------------------------------------

TEST(GeminiStt, TranscribesAShortSoundAsOnePiece) {
  Service s;
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", s.server.url("/"));
  Sleeps sleeps;
  const fs::path audio = wav(2);
  const engines::Paid paid = paid_for(audio);
  const std::string reply =
      GeminiStt({.base = "https://unused", .sleep = sleeps.sleeper()}).transcribe(audio, {"en", 2}, paid, {});

  EXPECT_EQ(s.seen(), (std::vector<std::string>{"POST /upload/v1beta/files", "POST /store/session-1",
                                                 "GET /v1beta/files/abc", "POST /v1beta/interactions",
                                                 "GET /v1beta/interactions/i-1"}));
  const auto r = s.server.requests();
  // FLAC streams begin with these four bytes, so the WAV was converted before it was sent.
  EXPECT_EQ(r[1].body.substr(0, 4), "fLaC");
  EXPECT_EQ(r[3].header("x-goog-api-key"), "qzmv");
  EXPECT_EQ(r[3].header("content-type"), "application/json");
  // The language "en" becomes "en-US" in the question, and the keys come out in sorted order,
  // which this exact text relies on.
  EXPECT_EQ(r[3].body,
            R"({"generation_config":{"transcription_config":{"language_codes":["en-US"],"mode":{"diarization_mode":"speaker",)"
            R"("timestamp_granularities":["word"],"type":"verbatim"}}},"input":[{"mime_type":"audio/flac","type":"audio",)"
            R"("uri":"https://files.example/abc"}],"model":"gemini-3.5-transcribe"})");
  EXPECT_EQ(r[4].header("x-goog-api-key"), "qzmv");
  EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::milliseconds>{2s, 5s}));
  // The same content as kAnswer with its keys sorted: the reply is parsed and written out again,
  // so the service's text is not preserved byte for byte.
  const std::string answer =
      R"({"id":"i-1","outputs":[{"end_offset":"0.9s","speaker":"A","start_offset":"0.5s","text":"Hello","type":"word_info"}],"status":"completed"})";
  EXPECT_EQ(reply, std::string(R"({"language":"en","pieces":[{"offset_s":0.0,"uri":"https://files.example/abc","reply":)") +
                       answer + "}]}");
  // The piece's address is noted beside the sound; its finished transcript is
  // kept on the shelf under the piece and the question, not the upload.
  EXPECT_EQ(slurp(upload_note(audio, piece_of(paid.sound, 0))), "https://files.example/abc");
  EXPECT_EQ(paid.shelf.find(piece_name(piece_of(paid.sound, 0), "en")), answer);
  EXPECT_FALSE(fs::exists(piece_path(audio, 0)));
  const engines::Heard heard = GeminiStt().parse(reply);
  ASSERT_EQ(heard.words.size(), 1u);
  EXPECT_DOUBLE_EQ(heard.words[0].start, 0.5);
}

TEST(GeminiStt, ResumesPieceByPiece) {
  Service s;
  s.interaction = kAnswer;
  ScopedEnv url("VARNELLE_GEMINI_STT_URL", s.server.url());
  const fs::path audio = long_wav(1501);  // two pieces
  const engines::Paid paid = paid_for(audio);
  // Piece 1 is finished, though its upload is no longer noted (a rebuilt
  // job's work folder); piece 2 was uploaded.
  paid.shelf.keep(piece_name(piece_of(paid.sound, 0), std::nullopt), R"({"status":"completed"})");
  varnelle::testing::write_text(upload_note(audio, piece_of(paid.sound, 1440)), "u1");
  const std::string reply = GeminiStt({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {});
  // Piece 1 comes from the shelf and piece 2 goes straight to the question with its noted address,
  // so neither is uploaded again.
  EXPECT_EQ(s.seen(), (std::vector<std::string>{"POST /v1beta/interactions"}));
  EXPECT_NE(s.server.requests()[0].body.find(R"("uri":"u1")"), std::string::npos);
  EXPECT_EQ(s.server.requests()[0].body.find("language_codes"), std::string::npos);
  EXPECT_NE(reply.find(R"({"offset_s":0.0,"uri":null,"reply":{"status":"completed"}})"), std::string::npos);
  EXPECT_NE(reply.find(R"({"offset_s":1440.0,"uri":"u1","reply":{"id":"i-1",)"), std::string::npos);

  // Everything done: nothing is sent, the same words come back (the pieces'
  // uploads are no longer named), yet the key is still needed.
  const std::string again = GeminiStt({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {});
  EXPECT_EQ(s.seen().size(), 1u);
  const auto pieces = [](const std::string& text) {
    std::vector<std::string> out;
    for (const gemini_stt::Piece& piece : json::read<gemini_stt::Run>(text).pieces) out.push_back(piece.reply.dump());
    return out;
  };
  EXPECT_EQ(pieces(again), pieces(reply));
  ScopedEnv no_url("VARNELLE_GEMINI_STT_URL", std::nullopt);
  keystore::MemoryStore store;
  keys::KeyStore keys(store, "test");
  EXPECT_EQ(error_text([&] { GeminiStt({.base = "x", .key = [&] { return gemini::key(keys); }, .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {}); }),
            "No Gemini key is saved. Add it on this screen or in Settings, then resume.");
}

TEST(GeminiStt, AnInteractionThatDoesNotCompleteIsWorded) {
  struct Case { std::string answer; std::string message; };
  // The status is quoted as JSON, so a string keeps its quotes, a missing one reads null and a
  // number stays bare.
  const Case cases[] = {
      {R"({"status":"failed"})", R"(Gemini could not transcribe part 2 of 3 ("failed"). Resume to try again.)"},
      {R"({"id":"i-1"})", "Gemini could not transcribe part 2 of 3 (null). Resume to try again."},
      {R"({"status":7})", "Gemini could not transcribe part 2 of 3 (7). Resume to try again."},
  };
  // Made once and shared by the cases; each of them therefore takes a shelf of its own instead of
  // one beside the audio.
  const fs::path audio = long_wav(2941);  // three pieces
  for (const auto& c : cases) {
    Service s;
    s.interaction = c.answer;
    ScopedEnv url("VARNELLE_GEMINI_STT_URL", s.server.url());
    const engines::Paid paid{paid::Shelf(testing::temp_dir("paid")), {{"input", "film-hash"}}};
    // A kept reply is accepted without a look at its status, so even an empty array counts as a
    // finished piece 1. With the note for piece 2 in place, the first request sent is the question
    // about part 2.
    paid.shelf.keep(piece_name(piece_of(paid.sound, 0), std::nullopt), "[]");
    varnelle::testing::write_text(upload_note(audio, piece_of(paid.sound, 1440)), "u1");
    EXPECT_EQ(error_text([&] { GeminiStt({.base = "x", .sleep = Sleeps().sleeper()}).transcribe(audio, {}, paid, {}); }), c.message);
    // What was kept stays kept; nothing is kept for the piece that failed.
    EXPECT_EQ(paid.shelf.find(piece_name(piece_of(paid.sound, 0), std::nullopt)), "[]");
    // The note outlives the failure, so a resume can ask again without another upload.
    EXPECT_EQ(slurp(upload_note(audio, piece_of(paid.sound, 1440))), "u1");
    EXPECT_FALSE(paid.shelf.has(piece_name(piece_of(paid.sound, 1440), std::nullopt)));
  }
}

TEST(GeminiStt, CutsEachPieceWithItsOffset) {
  const fs::path bin = testing::temp_dir("bin");
  const fs::path log = bin / "args.log";
  // The fake appends its arguments, one line a call, and makes no FLAC; cut goes by the program's
  // exit status and does not object to the absent file.
  fakes::write_program(bin, "ffmpeg", "echo \"$*\" >> '" + log.string() + "'");
  ScopedEnv dir("VARNELLE_BIN_DIR", bin.string());
  const fs::path audio = testing::temp_dir("job") / "audio.wav";
  cut(audio, 0, 0, {});
  cut(audio, 1, 1440, {});
  const std::string folder = audio.parent_path().string();
  // Each piece runs 1500 seconds but the next starts 1440 seconds on, so neighbours share a
  // minute: 0 to 1500 and 1440 to 2940. The index, not the offset, names the file.
  EXPECT_EQ(slurp(log), "-y -nostdin -v error -ss 0.000 -t 1500.000 -i " + audio.string() +
                            " -vn -ac 1 -ar 16000 -c:a flac " + folder + "/gemini-stt-00.flac\n"
                            "-y -nostdin -v error -ss 1440.000 -t 1500.000 -i " + audio.string() +
                            " -vn -ac 1 -ar 16000 -c:a flac " + folder + "/gemini-stt-01.flac\n");
  fakes::write_program(bin, "ffmpeg", "echo '  bad input  ' >&2; exit 1");
  EXPECT_EQ(error_text([&] { cut(audio, 0, 0, {}); }), "ffmpeg failed: bad input");
}

TEST(GeminiStt, PlansOverlappingPieces) {
  struct Case { double duration; std::vector<double> offsets; };
  // A further piece is planned when the last one ends before the sound does. 1501 is one second
  // past the first piece's end, so a second starts at 1440; that one ends at 2940, so 2941 needs a
  // third at 2880. A length of zero still plans one piece.
  const Case cases[] = {{0, {0}},          {10, {0}},          {1500, {0}},         {1501, {0, 1440}},
                        {2940, {0, 1440}}, {2941, {0, 1440, 2880}}};
  for (const auto& c : cases) EXPECT_EQ(piece_offsets(c.duration), c.offsets) << c.duration;
}

TEST(GeminiStt, AsksForUsEnglishOnlyForEn) {
  // The match is exact: "en-GB" is not turned into "en-US" but goes without codes, as does a run
  // with no language.
  for (const auto& [language, codes] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"en", true}, {"en-GB", false}, {"zh", false}, {std::nullopt, false}}) {
    const json::Value r = request("u", language);
    EXPECT_EQ(r["generation_config"]["transcription_config"].contains("language_codes"), codes) << language.value_or("none");
  }
}

TEST(GeminiStt, TimesAndWordsOfAPiece) {
  struct Case { json::Value value; std::optional<double> seconds; };
  // A string loses its trailing s letters, however many, and what remains must be a complete
  // number: "1.5 s" keeps a space and fails. A boolean or null is no time at all.
  const Case cases[] = {{1.25, 1.25}, {"1.500s", 1.5}, {"2", 2.0}, {"3sss", 3.0}, {"s", std::nullopt},
                        {"1.5 s", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(seconds(c.value), c.seconds) << c.value.dump();

  // Words are found at any depth, but the search stops at a word_info, so "hidden" inside "early"
  // is not reported. Blank text and words without a start are dropped, and a speaker that is not a
  // string counts as none.
  const json::Value reply = json::parse(R"({
    "z": [{"type":"word_info","text":" late ","start_offset":"12.5s","end_offset":12.0,"speaker":"B"}],
    "a": {"deep": [{"type":"word_info","text":"early","start_offset":1,"end_offset":"2s",
                    "inner":{"type":"word_info","text":"hidden","start_offset":0}}]},
    "m": [{"type":"word_info","text":"  ","start_offset":3},
          {"type":"word_info","text":"untimed"},
          {"type":"word_info","text":"same","start_offset":1,"speaker":7}]
  })");
  const std::vector<Word> words = piece_words(reply, 100);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "early");
  EXPECT_EQ(words[0].end, 102);
  EXPECT_EQ(words[1].text, "same");  // equal starts keep the order found
  EXPECT_FALSE(words[1].speaker);
  EXPECT_EQ(words[2].text, "late");
  // Offset 100 plus 12.5. The given end, 12.0, lies before the start, so the end is raised to the
  // start: 112.5 instead of 112.
  EXPECT_EQ(words[2].start, 112.5);
  EXPECT_EQ(words[2].end, 112.5);
  EXPECT_EQ(words[2].speaker, "B");
  EXPECT_TRUE(piece_words(json::Value(), 0).empty());
}

// A run file whose pieces hold the given words (text, start, speaker).
struct W { const char* text; double start; const char* speaker; };
std::string run_of(std::optional<std::string> language, const std::vector<std::pair<double, std::vector<W>>>& pieces) {
  json::Value run = {{"language", language ? json::Value(*language) : json::Value()}, {"pieces", json::Value::array()}};
  for (const auto& [offset, words] : pieces) {
    json::Value reply = json::Value::array();
    for (const W& w : words) {
      // Starts are given on the time line of the whole sound and stored relative to the piece;
      // parse adds the offset back. A start of 1470 in the piece at 1440 is stored as 30.
      json::Value word = {{"type", "word_info"}, {"text", w.text}, {"start_offset", w.start - offset},
                          {"end_offset", w.start - offset + 0.4}};
      if (w.speaker) word["speaker"] = w.speaker;
      reply.push_back(word);
    }
    run["pieces"].push_back({{"offset_s", offset}, {"reply", reply}});
  }
  return run.dump();
}

std::vector<std::string> labelled(const engines::Heard& h) {
  std::vector<std::string> out;
  for (const Word& w : h.words) out.push_back(w.text + "@" + w.speaker.value_or("-"));
  return out;
}

TEST(GeminiStt, JoinsPiecesCuttingEachOverlapOnce) {
  // The overlap from 1440 to 1500 is cut at its middle, 1470. Words starting before it come from
  // the earlier piece, words at or after it from the later one: c at 1470 and x at 1469.5 go, y at
  // 1470 stays. A word heard in both pieces thus appears once.
  const std::string run = run_of(std::nullopt, {{0, {{"a", 10, "A"}, {"b", 1469, "A"}, {"c", 1470, "A"}}},
                                               {1440, {{"x", 1469.5, "A"}, {"y", 1470, "A"}, {"z", 2000, "A"}}}});
  const engines::Heard h = GeminiStt().parse(run);
  EXPECT_EQ(labelled(h), (std::vector<std::string>{"a@A", " b@A", " y@A", " z@A"}));
  EXPECT_EQ(h.language, "en");
  EXPECT_TRUE(h.has_speakers);
  EXPECT_FALSE(h.has_confidence);
}

TEST(GeminiStt, CarriesSpeakersAcrossPieces) {
  // In piece 2, P and Q both sound like earlier A; P has more shared words and
  // wins A, Q keeps a label of its own. R matches nothing.
  const std::string two = run_of(
      std::nullopt,
      {{0, {{"a1", 1441, "A"}, {"a2", 1443, "A"}, {"a3", 1445, "A"}, {"b1", 1447, "B"}}},
       {1440, {{"p1", 1441.1, "P"}, {"p2", 1443.1, "P"}, {"q1", 1445.1, "Q"}, {"r1", 1447.1, "R"}, {"p3", 1480, "P"},
               {"q2", 1481, "Q"}}}});
  const engines::Heard h = GeminiStt().parse(two);
  // P has two words within about a tenth of a second of A's (1441.1 and 1443.1), Q has one
  // (1445.1). Those words fall before the cut at 1470 and are dropped, yet they settle the labels,
  // so matching has to look at the uncut pieces. An unmatched label gets the piece's index in
  // front, since the same letter in two pieces need not mean the same voice.
  EXPECT_EQ(labelled(h), (std::vector<std::string>{"a1@A", " a2@A", " a3@A", " b1@B", " p3@A", " q2@1:Q"}));

  // Equal counts: the new label that sorts first by bytes wins.
  const std::string tie = run_of(std::nullopt, {{0, {{"a", 1441, "A"}, {"a", 1443, "A"}}},
                                               {1440, {{"n", 1441.1, "N"}, {"m", 1443.1, "M"}, {"n", 1480, "N"}, {"m", 1481, "M"}}}});
  // N and M share one word each with A; M sorts first and takes it, leaving N as 1:N.
  EXPECT_EQ(labelled(GeminiStt().parse(tie)), (std::vector<std::string>{"a@A", " a@A", " n@1:N", " m@A"}));

  // A third piece may match a label carried over as 1:Q; an unmatched one becomes 2:….
  const std::string three = run_of(
      std::nullopt, {{0, {{"a", 10, "A"}}},
                     {1440, {{"q", 2881, "Q"}}},
                     {2880, {{"s", 2881.2, "S"}, {"t", 2950, "T"}}}});
  // This overlap runs from 2880 to 2940 and is cut at 2910. S at 2881.2 is close to q at 2881 and
  // takes over 1:Q, but its word falls before the cut; t at 2950 has no neighbour in piece 2, so T
  // becomes 2:T.
  EXPECT_EQ(labelled(GeminiStt().parse(three)), (std::vector<std::string>{"a@A", " q@1:Q", " t@2:T"}));

  // An empty first piece: every label of the second gets its prefix.
  const std::string empty_first = run_of(std::nullopt, {{0, {}}, {1440, {{"x", 1480, "A"}}}});
  EXPECT_EQ(labelled(GeminiStt().parse(empty_first)), (std::vector<std::string>{"x@1:A"}));
}

TEST(GeminiStt, SettlesTheLanguageAndSpacing) {
  struct Case { const char* name; std::optional<std::string> language; std::vector<W> words; std::string lang; std::string text; };
  // Without a requested language, more than half must be Chinese: two words of three (four
  // characters of six) are enough, one of two (two of four) is not. Chinese is joined without
  // spaces, even when the words are Latin and the language was merely requested.
  const Case cases[] = {
      {"mostly Chinese", std::nullopt, {{"你好", 1, nullptr}, {"世界", 2, nullptr}, {"ok", 3, nullptr}}, "zh", "你好世界ok"},
      {"exactly half is not enough", std::nullopt, {{"你好", 1, nullptr}, {"ok", 2, nullptr}}, "en", "你好 ok"},
      {"Japanese requested reads as English", "ja", {{"a", 1, nullptr}, {"b", 2, nullptr}}, "en", "a b"},
      {"Chinese requested", "zh", {{"a", 1, nullptr}, {"b", 2, nullptr}}, "zh", "ab"},
      {"nothing heard", std::nullopt, {}, "en", ""},
  };
  for (const auto& c : cases) {
    const engines::Heard h = GeminiStt().parse(run_of(c.language, {{0, c.words}}));
    std::string text;
    for (const Word& w : h.words) text += w.text;
    EXPECT_EQ(h.language, c.lang) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_FALSE(h.has_speakers) << c.name;
  }
  try {
    // A run without its pieces is an error, unlike a run whose piece holds no words, which gives
    // an empty result in English.
    GeminiStt().parse(R"({"language":null})");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Json);
  }
}

}  // namespace
}  // namespace varnelle::gemini_stt::gemini_test
