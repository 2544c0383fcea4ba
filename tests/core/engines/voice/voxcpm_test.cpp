/*
 * Checks the engine that voices lines through the online VoxCPM2 Space, against a fake one. A new
 * voice is first rendered from its description and saved as a clip; the clip is uploaded, and each
 * line is then sent with a reference to that upload. Uploads are remembered across engine objects
 * until forget_uploads() or a failure drops them, while saved clips stay on disk. Most tests
 * compare the list of requests from seen(), which gives only those since it was last called.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "core/engines/voice/voxcpm.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/http_server.hpp"
#include "fakes/voice_service.hpp"
#include "fakes/voxcpm_space.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voxcpm {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using fakes::spoken;
using Space = fakes::VoxcpmSpace;

const std::string kVoice = "design:A calm voice";

// Gives the file name, without extension, under which a voice's clip is saved. The description
// goes in without the "design:" prefix.
std::string stem(std::string_view description) { return digest::sha256_hex(description).substr(0, 16); }

// A clip saved by an earlier run.
void save_clip(std::string_view description, const char* ext = ".mp3") {
  // A saved clip lets a test skip the render, so the first request of its line is the upload.
  fs::create_directories(voices_dir());
  std::ofstream(voices_dir() / (stem(description) + ext)) << "CLIP";
}

// One generation takes three requests: the POST returns the event id e1, the stream under that id
// names the audio, and the last one fetches it.
const std::vector<std::string> kRender = {"POST /gradio_api/call/generate", "GET /gradio_api/call/generate/e1",
                                          "GET /file/out.mp3"};
const std::string kUpload = "POST /gradio_api/upload";

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first line makes seven requests: three to render the voice, one to upload it, three for the
// line. So requests[0] is the render, requests[3] the upload and requests[4] the line. "ok: 5" is
// the size of the fake's "AUDIO".
TEST(VoxcpmSpace, RendersANewVoiceOnceAndUploadsItOncePerRun) {
  Space s;
  VoxCpm engine(false);
  EXPECT_EQ(spoken([&] { return engine.speak("a\nb", kVoice, 0, 1.0f, {}); }), "ok: 5");
  EXPECT_EQ(s.seen(), join({kRender, {kUpload}, kRender}));
  const auto requests = s.server.requests();
  // The data array goes by position: text, description, clip. A render sends the description and a
  // null clip; a line sends an empty description and the uploaded clip.
  EXPECT_EQ(requests[0].body, R"({"data":[")" + std::string(kDesignSentence) + R"(","A calm voice",null,false,"",2.0]})");
  EXPECT_EQ(requests[4].body,
            R"({"data":["a b","",{"meta":{"_type":"gradio.FileData"},"path":"/tmp/gradio/x/voice"},false,"",2.0]})");
  EXPECT_EQ(requests[4].header("content-type"), "application/json");
  ASSERT_EQ(requests[3].files.count("files"), 1u);
  EXPECT_EQ(requests[3].files.find("files")->second.filename, "voice.mp3");
  EXPECT_EQ(requests[3].files.find("files")->second.content, "AUDIO");
  EXPECT_EQ(fakes::slurp(voices_dir() / (stem("A calm voice") + ".mp3")), "AUDIO");

  EXPECT_EQ(spoken([&] { return engine.speak("second", kVoice, 0, 1.0f, {}); }), "ok: 5");
  EXPECT_EQ(s.seen(), kRender) << "the upload is remembered";

  forget_uploads();  // as a new run
  EXPECT_EQ(spoken([&] { return engine.speak("third", kVoice, 0, 1.0f, {}); }), "ok: 5");
  EXPECT_EQ(s.seen(), join({{kUpload}, kRender})) << "the saved clip is uploaded, not rendered";

  // A clip made on this computer is uploaded as it is.
  save_clip("Made here", ".wav");
  EXPECT_EQ(spoken([&] { return engine.speak("x", "design:Made here", 0, 1.0f, {}); }), "ok: 5");
  EXPECT_EQ(s.seen(), join({{kUpload}, kRender}));
  EXPECT_EQ(s.server.requests().back().path, "/file/out.mp3");
  // After seen(), looked stands at the end of the list; the last four requests are the upload and
  // the line's three, so four back is the upload.
  EXPECT_EQ(s.server.requests()[s.looked - 4].files.find("files")->second.filename, "voice.wav");
}

// The threads use separate VoxCpm objects, so what keeps them from both rendering the voice has to
// be shared outside the object. Whichever comes second must wait for the first one's clip and
// upload.
TEST(VoxcpmSpace, TwoLinesOfOneNewVoiceAtOnceRenderAndUploadItOnce) {
  Space s;
  std::string a, b;
  std::thread one([&] { a = spoken([] { return VoxCpm(false).speak("one", "design:Shared", 0, 1.0f, {}); }); });
  std::thread two([&] { b = spoken([] { return VoxCpm(false).speak("two", "design:Shared", 0, 1.0f, {}); }); });
  one.join();
  two.join();
  EXPECT_EQ(a, "ok: 5");
  EXPECT_EQ(b, "ok: 5");
  const auto seen = s.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kUpload), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /gradio_api/call/generate"), 3) << "one render, two lines";
}

// Every case runs three lines: one that works and leaves an upload remembered, one with the fault,
// and one after the fault is gone. The last must upload again but not render, since an upload may
// have vanished with the Space while the clip is still on disk.
TEST(VoxcpmSpace, FailuresAreBusyOrFailTheLineAndForgetTheUploads) {
  const std::string url_line = "event: complete\ndata: [{\"url\": \"file:///etc/passwd\"}]\n";
  // Another host (here another port of this computer) is no audio address of the Space's.
  testing::FakeServer elsewhere;
  // Answers any GET with good audio, so a wrong fetch from here would succeed and show up in its
  // request list.
  elsewhere.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("AUDIO", "audio/mpeg"); });
  elsewhere.start();
  const std::string away_line = "event: complete\ndata: [{\"url\": \"" + elsewhere.url("/file/out.mp3") + "\"}]\n";
  struct Case {
    const char* name;
    std::function<void(Space&)> change;
    std::string outcome;
  };
  // Trouble with the service is busy and may pass. A text that is too long, or a finished answer
  // without a usable address, fails only this line.
  const Case cases[] = {
      {"no event id", [](Space& s) { s.call_status = 503; s.call_body = "busy"; },
       "busy: The VoxCPM2 demo is not answering (503 Service Unavailable)"},
      {"too long", [](Space& s) { s.stream = "event: error\ndata: \"The text is too long\"\n"; },
       "line failed: VoxCPM2 refused this line: The text is too long"},
      {"error without reason", [](Space& s) { s.stream = "event: error\ndata: null\n"; },
       "busy: The VoxCPM2 demo is not answering (it gave no reason)"},
      {"error object", [](Space& s) { s.stream = "event: error\ndata: {\"error\": \"GPU quota\"}\n"; },
       "busy: The VoxCPM2 demo is not answering (GPU quota)"},
      {"no result", [](Space& s) { s.stream = "event: heartbeat\ndata: null\n"; },
       "busy: The VoxCPM2 demo is not answering (the answer stopped before the audio came)"},
      {"no url", [](Space& s) { s.stream = "event: complete\ndata: [{\"path\": \"/x\"}]\n"; },
       "line failed: VoxCPM2 answered without audio. Retry this cue."},
      {"url not http", [url_line](Space& s) { s.stream = url_line; },
       "line failed: VoxCPM2 answered without audio. Retry this cue."},
      {"url on another host", [away_line](Space& s) { s.stream = away_line; },
       "line failed: VoxCPM2 answered without audio. Retry this cue."},
      {"download refused", [](Space& s) { s.file_status = 404; },
       "busy: The VoxCPM2 demo is not answering (404 Not Found)"},
  };
  for (const auto& c : cases) {
    Space s;
    save_clip("A calm voice");
    EXPECT_EQ(spoken([&] { return VoxCpm(false).speak("fine", kVoice, 0, 1.0f, {}); }), "ok: 5") << c.name;
    s.set(c.change);
    EXPECT_EQ(spoken([&] { return VoxCpm(false).speak("line", kVoice, 0, 1.0f, {}); }), c.outcome) << c.name;
    const auto seen = s.seen();
    // The list covers the working line as well, which accounts for one fetch; only the refused
    // download tries a second.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /file/out.mp3"), c.name == std::string("download refused") ? 2 : 1)
        << c.name << ": nothing else is fetched";
    // Puts the fake's replies back to normal, so the next line tests the engine's memory and not
    // the fault.
    s.set([](Space& space) {
      space.call_status = 200;
      space.call_body = R"({"event_id":"e1"})";
      space.stream.clear();
      space.file_status = 200;
    });
    EXPECT_EQ(spoken([&] { return VoxCpm(false).speak("again", kVoice, 0, 1.0f, {}); }), "ok: 5") << c.name;
    EXPECT_EQ(s.seen(), join({{kUpload}, kRender})) << c.name << ": uploaded again after the failure";
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "nothing was fetched from another host";

  // The upload is answered with JSON that names no path, so there is nothing to refer to and the
  // line cannot be sent.
  Space s;
  s.upload_body = "{}";
  save_clip("A calm voice");
  EXPECT_EQ(spoken([&] { return VoxCpm(false).speak("x", kVoice, 0, 1.0f, {}); }),
            "busy: The VoxCPM2 demo is not answering (it did not take the voice clip)");
}

// Letters are counted, not bytes: 1200 Khmer letters take 3600 bytes and still pass, and one more
// letter fails.
TEST(VoxcpmSpace, ChecksTheLineAndTheVoiceBeforeSending) {
  Space s;
  std::string letters;
  for (int i = 0; i < 1200; ++i) letters += "\u1780";
  save_clip("A calm voice");
  EXPECT_EQ(spoken([&] { return VoxCpm(false).speak(letters, kVoice, 0, 1.0f, {}); }), "ok: 5");
  // Called only to move past the requests of the good line, so that the check at the end sees just
  // those of the two refused ones.
  s.seen();
  EXPECT_EQ(spoken([&] { return VoxCpm(false).speak(letters + "a", kVoice, 0, 1.0f, {}); }),
            "line failed: This line has 1201 letters; VoxCPM2 takes at most 1200. Split the cue.");
  EXPECT_EQ(spoken([&] { return VoxCpm(false).speak("x", "Arun", 0, 1.0f, {}); }),
            "stop: `Arun` is not a VoxCPM2 voice. Choose a voice for this speaker again.");
  EXPECT_TRUE(s.seen().empty());
}

// The reason in brackets comes from the failed connection and may vary, so only the start of the
// message is fixed. Neither the address nor the path may appear in it.
TEST(VoxcpmSpace, AnUnreachableSpaceIsBusyWithoutItsAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ScopedEnv url{"VARNELLE_VOXCPM_URL", base};
  ScopedEnv voices{"VARNELLE_VOXCPM_VOICES", testing::temp_dir("voices").string()};
  forget_uploads();
  const std::string outcome = spoken([] { return VoxCpm(false).speak("x", kVoice, 0, 1.0f, {}); });
  EXPECT_EQ(outcome.rfind("busy: The VoxCPM2 demo is not answering (", 0), 0u) << outcome;
  EXPECT_EQ(outcome.find(base), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("gradio_api"), std::string::npos) << outcome;
}

// The last complete or error event decides, so an error followed by a result still gives the
// result. Other fields between event and data are skipped, and neither CRLF line ends nor a
// missing final newline matter. An error counts as having given no reason when its data is neither
// text nor an object with one.
TEST(VoxcpmSpace, OutcomeReadsTheLastCompleteOrErrorEvent) {
  struct Case { std::string stream; std::string want; };
  const Case cases[] = {
      {"event: complete\ndata: [1]\nevent: complete\ndata: [2]\n", "[2]"},
      {"event: complete\nid: 3\ndata: {\"a\":1}", "{\"a\":1}"},
      {"event: complete\r\ndata: [3]\r\n", "[3]"},
      {"event: error\ndata: \"bad\"\nevent: complete\ndata: [4]\n", "[4]"},
      {"event: complete\ndata: not json\n", "reason: its answer could not be read ("},
      {"event: complete\ndata:[5]\n", "reason: the answer stopped before the audio came"},
      {"event: error\ndata: 5\n", "reason: it gave no reason"},
      {"event: error\ndata: \"one\"\nevent: error\ndata: \"two\"\n", "reason: two"},
      {"", "reason: the answer stopped before the audio came"},
  };
  for (const auto& c : cases) {
    const auto got = outcome(c.stream);
    const std::string text = std::holds_alternative<json::Value>(got)
                                 ? json::compact(std::get<json::Value>(got))
                                 : "reason: " + std::get<std::string>(got);
    // Only the start is compared, because the text after "could not be read (" is the JSON
    // parser's own.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.stream;
  }
}

TEST(VoxcpmSpace, DesignSentenceAndClipNames) {
  EXPECT_EQ(kDesignSentence.size(), 198u);
  // The variable is removed for this test so that the default folder under the home directory is
  // used.
  ScopedEnv voices{"VARNELLE_VOXCPM_VOICES", std::nullopt};
  EXPECT_EQ(voices_dir(), testing::home() / ".varnelle" / "voxcpm-voices");
  EXPECT_EQ(stem(""), "e3b0c44298fc1c14");
  EXPECT_EQ(json::compact(request("x", "", std::nullopt)), R"({"data":["x","",null,false,"",2.0]})");
}

}  // namespace
}  // namespace varnelle::voxcpm
