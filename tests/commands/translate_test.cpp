// The translation commands through the dispatcher: a temporary configuration
// folder, an in-memory key store, the real job engine, the test replay, a
// fake Gemini service and the fake `claude` tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/cost.hpp"
#include "core/engines/gemini.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/media/srt.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/job.hpp"
#include "core/translate/plan.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "fakes/fake_claude.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/gemini_translator.hpp"
#include "fakes/http_server.hpp"
#include "platform/keystore.hpp"
#include "support/files.hpp"
#include "support/job_events.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::translate_test {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::read_text;
using testing::write_text;

// The studio with the settings `change` makes of the defaults.
struct Studio : testing::Studio {
  explicit Studio(const std::function<void(Settings&)>& change = {}) {
    Settings s = Settings::defaults();
    s.gemini_model = "g-model";
    s.claude_model = "c-model";
    if (change) change(s);
    s.save(shell.config_dir());
  }
};

// A film folder with an English source of two speaking cues and a blank one.
struct Film {
  fs::path dir = testing::temp_dir("Film");
  fs::path source = dir / "s.en.srt";
  fs::path out = dir / "s.km.srt";

  explicit Film(bool with_source = true) {
    write_text(dir / "film.json", R"({"version":1,"title":"Film","stem":"s","created_at":1})");
    if (with_source)
      write_text(source, "1\n00:00:01,000 --> 00:00:03,000\n[S1] Hello there\n\n"
                         "2\n00:00:04,000 --> 00:00:06,000\nGood night\n\n"
                         "3\n00:00:07,000 --> 00:00:08,000\n \n");
  }
  json::Value plan(json::Value extra = json::Value::object()) const {
    json::Value p = {{"dir", dir.string()}, {"kind", "translate"}, {"from", "en"},
                     {"register", "spoken"}, {"fit_length", false}, {"whole_scene", false}};
    if (extra.is_object()) p.update(extra);
    return {{"plan", p}};
  }
  std::size_t job_files() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir / ".work" / "jobs", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

// Gemini aimed at a fake that answers every request with Khmer for cues 1 and 2.
struct FakeGemini {
  testing::FakeServer server;
  FakeGemini() {
    server.routes().Post(R"(/v1beta/models/(.+))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"candidates":[{"content":{"parts":[{"text":"{\"lines\":[{\"n\":1,\"km\":\"ក\"},{\"n\":2,\"km\":\"ខ\"}]}"}]}}]})",
          "application/json");
    });
    server.start();
    gemini::set_base_for_tests(server.url("/v1beta"));
    keys::shared().remember(keys::KeyId::Gemini, "k-shared");  // what the job's request sends
  }
  ~FakeGemini() {
    gemini::set_base_for_tests(std::nullopt);
    keys::shared().remember(keys::KeyId::Gemini, std::nullopt);
  }
};

TEST(TranslateCommands, GatesPaidRunsOnly) {
  // "Hello there" and "Good night": 21 characters a translate run sends.
  const double at_limit = cost::estimate(Settings::defaults(), "gemini", 21.0 / 1'000'000)->usd;
  struct Case {
    const char* name;
    std::string engine;
    bool key;
    double limit;
    json::Value extra;
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"gemini without a key, even confirmed", "gemini", false, 100, {{"confirmed_usd", 5}}, "Add your Gemini key first."},
      {"gemini with nothing to send needs no key", "gemini", false, 0, {{"only", json::Value::array()}}, ""},
      {"gemini at the limit", "gemini", true, at_limit, {}, "Confirm the estimated cost before starting."},
      {"gemini over the limit, confirmed at 0", "gemini", true, 0, {{"confirmed_usd", 0}}, ""},
      {"gemini under the limit", "gemini", true, at_limit * 2, {}, ""},
      {"claude is never gated", "claude", false, 0, {}, ""},
  };
  FakeGemini gemini;
  fakes::FakeClaude claude(testing::temp_dir("bin"));
  claude.answer(R"({"type":"result","is_error":false,"result":"done","structured_output":{"lines":[{"n":1,"km":"ក"},{"n":2,"km":"ខ"}]}})");
  ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
  for (const auto& c : cases) {
    Studio studio([&](Settings& s) {
      s.translate_engine = c.engine;
      s.dont_ask_under_usd = c.limit;
    });
    if (c.key) studio.keys.set(keys::KeyId::Gemini, "k");
    Film film;
    if (!c.error.empty()) {
      EXPECT_EQ(studio.error("start_translate", film.plan(c.extra)), c.error) << c.name;
      EXPECT_EQ(film.job_files(), 0u) << c.name;
      continue;
    }
    const json::Value job = studio.ok("start_translate", film.plan(c.extra));
    const std::string id = job.value("id", "");
    EXPECT_EQ(id.rfind("translate-", 0), 0u) << c.name;
    EXPECT_EQ(studio.wait_state(id, "done")["output"], film.out.string()) << c.name;
    studio.settle(id);
  }
}

TEST(TranslateCommands, QuotesWithTheChosenTranslator) {
  struct Case {
    const char* name;
    std::string engine;
    std::optional<std::string> fixture;
    json::Value extra;
    bool khmer;  // the film has Khmer for cues 1 and 2
    std::string quote;
  };
  // Source and Khmer of cues 1 and 2, twice: (11 + 1 + 10 + 1) × 2.
  const std::string gemini_estimate = json::compact(json::Ordered(cost::estimate_json(
      cost::estimate(Settings::defaults(), "gemini", 46.0 / 1'000'000))));
  const Case cases[] = {
      {"claude: no price", "claude", std::nullopt, {}, false, R"({"cues":2,"chars":21,"engine":"Claude · c-model · subscription","estimate":null})"},
      {"\"Claude\" is Gemini, alternatives doubled", "Claude", std::nullopt, {{"kind", "alternatives"}}, true,
       R"({"cues":2,"chars":46,"engine":"Gemini · g-model","estimate":)" + gemini_estimate + "}"},
      {"the replay variable beats the settings, even empty", "claude", "", {{"only", json::Value::array({2})}}, false,
       R"({"cues":1,"chars":10,"engine":"Test replay · nothing sent","estimate":null})"},
      {"an empty only", "gemini", std::nullopt, {{"only", json::Value::array()}}, false,
       R"({"cues":0,"chars":0,"engine":"Gemini · g-model","estimate":)" +
           json::compact(json::Ordered(cost::estimate_json(cost::estimate(Settings::defaults(), "gemini", 0)))) + "}"},
  };
  for (const auto& c : cases) {
    Studio studio([&](Settings& s) {
      s.translate_engine = c.engine;
      s.rates["claude"] = 9;  // a price of the user's own for another key counts for nothing
    });
    ScopedEnv fixture("VARNELLE_TRANSLATE_FIXTURE", c.fixture);
    Film film;
    if (c.khmer) write_text(film.out, "1\n00:00:01,000 --> 00:00:03,000\nក\n\n2\n00:00:04,000 --> 00:00:06,000\nខ\n");
    EXPECT_EQ(studio.text("translate_quote", film.plan(c.extra)), c.quote) << c.name;
  }

  Studio studio;
  const std::string bad_kind = studio.error("translate_quote", Film().plan({{"kind", "longer"}}));
  EXPECT_EQ(bad_kind.rfind("invalid args `plan` for command `translate_quote`: ", 0), 0u) << bad_kind;
  json::Value missing = Film().plan();
  missing["plan"].erase("from");
  EXPECT_EQ(studio.error("translate_quote", missing).rfind("invalid args `plan`", 0), 0u);
  const Film bare(false);
  EXPECT_EQ(studio.error("translate_quote", bare.plan()),
            "This film has no .en.srt or .zh.srt to translate. Run 2 Transcribe first, or drop an .srt.");
  // As an array of the eight values in order.
  const json::Value array = {{"plan", {Film().dir.string(), "translate", json::Value::array({1}), "en", "spoken", false, false, nullptr}}};
  EXPECT_EQ(studio.ok("translate_quote", array)["cues"], 1);
}

TEST(TranslateCommands, RefusesASourceWhoseCuesShareNumbersBeforeAnythingIsQuotedOrSent) {
  fakes::FakeClaude claude(testing::temp_dir("bin"));
  claude.answer(R"({"type":"result","is_error":false,"result":"done","structured_output":{"lines":[{"n":1,"km":"ក"}]}})");
  ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
  Studio studio([](Settings& s) { s.translate_engine = "claude"; });
  // Every run the Translate screen asks for: the quote shown before it, the
  // whole film, "Translate N cues again" and the failed lines (an only
  // list), "Preview shorter lines", and the two suggestions for one cue.
  struct Ask {
    const char* name;
    const char* command;
    json::Value extra;
  };
  const Ask asks[] = {
      {"quote", "translate_quote", {}},
      {"whole film", "start_translate", {}},
      {"some cues again", "start_translate", {{"only", json::Value::array({2})}}},
      {"shorter lines", "start_translate", {{"kind", "shorter"}, {"only", json::Value::array({2})}}},
      {"suggestions", "translate_alternatives", {}},
  };
  for (const auto& source : translate::testing::shared_numbers()) {
    Film film;
    const std::vector<srt::Cue> cues = translate::testing::numbered(source.numbers);
    write_text(film.source, srt::write(cues));
    std::vector<srt::Cue> khmer = cues;  // made before, for the runs that rework it
    for (srt::Cue& cue : khmer) cue.text = "ក";
    write_text(film.out, srt::write(khmer));
    translate::State{film.source.filename(), {}, {}, {}}.save(film.out);
    const std::string before = read_text(film.out);

    for (const auto& ask : asks) {
      json::Value args = film.plan(ask.extra);
      if (std::string(ask.command) == "translate_alternatives") args["n"] = 2;
      EXPECT_EQ(studio.error(ask.command, args), translate::testing::refusal("s.en.srt", source.named))
          << source.name << ", " << ask.name;
    }
    EXPECT_EQ(claude.runs(), 0) << source.name;
    EXPECT_EQ(film.job_files(), 0u) << source.name;
    EXPECT_EQ(read_text(film.out), before) << source.name;
  }
}

TEST(TranslateCommands, RefusesAlternativesBeforeReadingAnything) {
  Studio studio;
  json::Value plan = Film().plan({{"kind", "alternatives"}});
  plan["plan"]["dir"] = "/no/such/folder";
  EXPECT_EQ(studio.error("start_translate", plan), "Alternatives are asked for with translate_alternatives.");
}

TEST(TranslateCommands, AnEmptyOnlyRewritesTheKhmerFileAgainstTheSource) {
  Studio studio;
  Film film;
  const fs::path replay = testing::temp_dir("replay") / "r.json";
  write_text(replay, R"({"2":"គ"})");
  ScopedEnv fixture("VARNELLE_TRANSLATE_FIXTURE", replay.string());
  write_text(film.out, "2\n00:00:04,000 --> 00:00:06,000\nខ\n");
  const json::Value job = studio.ok("start_translate", film.plan({{"only", json::Value::array()}}));
  EXPECT_EQ(job["parts_total"], 1);
  studio.wait_state(job["id"].get<std::string>(), "done");
  studio.settle(job["id"].get<std::string>());
  EXPECT_EQ(translate::read_km(film.out), (std::map<std::uint32_t, std::string>{{1, ""}, {2, "ខ"}, {3, ""}}));

  // The editor then sees it, with the source beside it.
  const json::Value view = studio.ok("translate_open", {{"dir", film.dir.string()}});
  EXPECT_EQ(view["source"], film.source.string());
  EXPECT_EQ(view["from"], "en");
  EXPECT_EQ(view["source_cues"], 3);
  EXPECT_EQ(view["has_tags"], true);
  EXPECT_EQ(view["doc"]["lines"].size(), 3u);
  EXPECT_EQ(view["doc"]["lines"][0]["source"], "Hello there");
  EXPECT_EQ(view["engine"], "Test replay · nothing sent");

  // The written state names the source, so one cue can be reworked (the
  // replay shortens a line to its own start).
  json::Value ask = film.plan({{"kind", "translate"}});
  ask["n"] = 2;
  EXPECT_EQ(studio.text("translate_alternatives", ask), R"({"shorter":"ខ","closer":"គ"})");
  ask["n"] = 1;
  EXPECT_EQ(studio.error("translate_alternatives", ask), "Cue 1 has no Khmer yet. Retranslate it first.");
}

TEST(TranslateCommands, OpensAFilmWithoutASource) {
  Studio studio;
  const Film film(false);
  EXPECT_EQ(studio.text("translate_open", {{"dir", film.dir.string()}}),
            R"({"source":null,"from":null,"source_cues":0,"has_tags":false,"out":")" + film.out.string() +
                R"(","doc":null,"glossary":{},"engine":"Gemini · g-model"})");
  write_text(film.out, "1\n00:00:01,000 --> 00:00:02,000\nក\n");
  const json::Value view = studio.ok("translate_open", {{"dir", film.dir.string()}});
  EXPECT_EQ(view["doc"]["lines"][0]["text"], "ក");
  EXPECT_EQ(view["doc"]["source"], nullptr);
  EXPECT_EQ(studio.error("translate_open", {{"dir", (film.dir / "none").string()}}).empty(), false);
}

TEST(TranslateCommands, ASecondStartLeavesTheRunningJobAlone) {
  Studio studio([](Settings& s) { s.translate_engine = "claude"; });
  Film film;
  fakes::FakeClaude claude(testing::temp_dir("bin"));
  claude.answer("", "", 0, /*hang=*/true);
  ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());

  const json::Value first = studio.ok("start_translate", film.plan());
  const std::string id = first["id"];
  studio.wait(id, [](const json::Value& j) { return j["state"] == "running"; });
  const fs::path work = film.dir / ".work" / id;
  write_text(work / "batch-000-reply-1.json", "paid for");

  const json::Value second = studio.ok("start_translate", film.plan({{"fit_length", true}, {"whole_scene", true}}));
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["settings"], first["settings"]);
  EXPECT_EQ(read_text(work / "batch-000-reply-1.json"), "paid for");
  // A run of some cues has an id of its own, and waits while the whole file is translated.
  EXPECT_EQ(studio.error("start_translate", film.plan({{"only", json::Value::array({2})}})),
            "Another translation of s.km.srt is running. Wait for it to finish, or pause it, then start again.");
  EXPECT_FALSE(fs::exists(
      jobs::Job::path(film.dir, translate::some_cues_id(film.source, film.out, translator::Task::Translate, {2}))));

  // Its live view meanwhile; a crafted id is no job.
  const json::Value progress = studio.ok("translate_progress", {{"dir", film.dir.string()}, {"id", id}});
  EXPECT_EQ(progress["working"], json::Value({1, 2}));
  EXPECT_EQ(studio.error("translate_progress", {{"dir", film.dir.string()}, {"id", "../../etc/passwd"}}),
            "That is not a job.");

  studio.ok("pause_job", {{"id", id}});
  studio.settle(id);

  // While a run of some cues is at work, a run of other cues waits too, and
  // so does the whole file, which is still paused to resume.
  const json::Value cue = studio.ok("start_translate", film.plan({{"only", json::Value::array({2})}}));
  const std::string cue_id = cue["id"];
  EXPECT_NE(cue_id, id);
  studio.wait(cue_id, [](const json::Value& j) { return j["state"] == "running"; });
  for (const json::Value& only : {json::Value::array({1}), json::Value()})
    EXPECT_EQ(studio.error("start_translate", film.plan({{"only", only}})),
              "Another translation of s.km.srt is running. Wait for it to finish, or pause it, then start again.")
        << only;
  EXPECT_EQ(jobs::Job::load(jobs::Job::path(film.dir, id)).state, jobs::JobState::Paused);
  studio.ok("pause_job", {{"id", cue_id}});
  studio.settle(cue_id);
}

// A run of some cues an earlier version left paused under the one id every
// such run then shared: a start of its request resumes it there.
TEST(TranslateCommands, AStartResumesARunOfSomeCuesSavedUnderTheIdTheyOnceShared) {
  Studio studio([](Settings& s) { s.translate_engine = "claude"; });
  Film film;
  fakes::FakeClaude claude(testing::temp_dir("bin"));
  claude.answer("", "", 0, /*hang=*/true);
  ScopedEnv bin("VARNELLE_BIN_DIR", claude.dir().string());
  const json::Value plan = film.plan({{"only", json::Value::array({2})}});
  const std::string made = studio.ok("start_translate", plan)["id"];
  studio.wait(made, [](const json::Value& j) { return j["state"] == "running"; });
  studio.ok("pause_job", {{"id", made}});
  studio.settle(made);

  // As an earlier version saved it.
  const std::string shared = translate::shared_some_cues_id(film.source, film.out, translator::Task::Translate);
  jobs::Job saved = jobs::Job::load(jobs::Job::path(film.dir, made));
  saved.id = shared;
  saved.save();
  fs::remove(jobs::Job::path(film.dir, made));

  const json::Value resumed = studio.ok("start_translate", plan);
  EXPECT_EQ(resumed["id"], shared);
  EXPECT_EQ(resumed["created_at"], saved.created_at);
  studio.wait(shared, [](const json::Value& j) { return j["state"] == "running"; });
  studio.ok("pause_job", {{"id", shared}});
  studio.settle(shared);
  EXPECT_FALSE(fs::exists(jobs::Job::path(film.dir, made)));
}

TEST(TranslateCommands, EditorChangesReachTheFiles) {
  Studio studio;
  Film film;
  write_text(film.out, "1\n00:00:01,000 --> 00:00:03,000\nក\n");
  studio.ok("translate_save", {{"path", film.out.string()}, {"edits", {{{"n", 1}, {"text", " ខ "}, {"edited", true}}}}});
  EXPECT_EQ(translate::read_km(film.out).at(1), "ខ");
  EXPECT_EQ(translate::State::load(film.out).edited, (std::set<std::uint32_t>{1}));
  EXPECT_EQ(studio.error("translate_save", {{"path", film.out.string()}, {"edits", {{{"n", 1}, {"text", "x"}}}}}),
            "invalid args `edits` for command `translate_save`: missing field `edited`");

  write_text(translate::proposals_file(film.out), R"({"1":"គ"})");
  studio.ok("translate_clear_proposals", {{"path", film.out.string()}});
  EXPECT_FALSE(fs::exists(translate::proposals_file(film.out)));

  studio.ok("translate_keep", {{"path", film.out.string()}});
  studio.ok("translate_save_glossary", {{"dir", film.dir.string()}, {"glossary", {{"Dara", "ដារា"}, {" ", "x"}}}});
  EXPECT_EQ(read_text(film.dir / "glossary.json"), "{\n  \"Dara\": \"ដារា\"\n}");
}

// A line typed on Voice for a cue the translation left failed is the user's
// line: Translate shows it edited, and translating the failed cues again
// (those the document marks failed, as the page picks them) leaves it be.
TEST(TranslateCommands, ALineTypedOnVoiceForAFailedCueIsAnEditNotAFailure) {
  Studio studio;
  Film film;
  const fs::path replay = testing::temp_dir("replay") / "r.json";
  write_text(replay, R"({"1":"привет","2":"привет"})");  // another script: both lines fail
  ScopedEnv fixture("VARNELLE_TRANSLATE_FIXTURE", replay.string());
  const std::string id = studio.ok("start_translate", film.plan())["id"];
  studio.wait_state(id, "done");
  studio.settle(id);

  studio.ok("voice_save", {{"dir", film.dir.string()}, {"draft", json::Value::object()}, {"texts", {{"2", "ខ្ញុំ"}}}});
  const json::Value doc = studio.ok("translate_open", {{"dir", film.dir.string()}})["doc"];
  EXPECT_EQ(doc["lines"][1]["text"], "ខ្ញុំ");
  EXPECT_EQ(doc["lines"][1]["edited"], true);
  EXPECT_TRUE(doc["lines"][1]["failed"].is_null());
  json::Value failed = json::Value::array();
  for (const json::Value& line : doc["lines"])
    if (!line["failed"].is_null()) failed.push_back(line["n"]);
  EXPECT_EQ(failed, json::Value({1}));

  write_text(replay, R"({"1":"ក","2":"គ"})");
  const std::string again = studio.ok("start_translate", film.plan({{"only", failed}}))["id"];
  studio.wait_state(again, "done");
  studio.settle(again);
  EXPECT_EQ(translate::read_km(film.out), (std::map<std::uint32_t, std::string>{{1, "ក"}, {2, "ខ្ញុំ"}, {3, ""}}));
}

// The whole file translated; "Find shorter lines" for cues 26, 36 and 50;
// while that request is under way, a new line typed over cue 26 on Voice.
// The run proposes shorter forms of 36 and 50 only: a shorter form of the
// old line 26 would be quicker to say than the typed one, and using it
// would write the old line back over the new.
TEST(TranslateCommands, AShorterRunProposesNothingForALineTypedOverWhileItWasAsked) {
  Studio studio;
  studio.keys.set(keys::KeyId::Gemini, "k");
  Film film;
  write_text(film.source, srt::write(translate::testing::cues(60)));
  fakes::GeminiTranslator gemini;
  // Asked first to translate, then for a shorter line.
  gemini.answer([](std::uint32_t, int asked) { return std::string(asked == 0 ? "កខគឃងចឆជ" : "កខ"); });
  const auto run = [&](const json::Value& extra) {
    json::Value plan = film.plan(extra);
    plan["plan"]["confirmed_usd"] = 0.01;
    const std::string id = studio.ok("start_translate", plan)["id"];
    return id;
  };
  const std::string whole = run({});
  studio.wait_state(whole, "done");
  studio.settle(whole);

  gemini.hold();
  const std::string shorter = run({{"kind", "shorter"}, {"only", json::Value::array({26, 36, 50})}});
  ASSERT_TRUE(gemini.wait_held());
  studio.ok("voice_save", {{"dir", film.dir.string()}, {"draft", json::Value::object()}, {"texts", {{"26", "ថ្មី"}}}});
  gemini.let_go();
  const json::Value done = studio.wait_state(shorter, "done");
  studio.settle(shorter);

  EXPECT_EQ(read_text(translate::proposals_file(film.out)), R"({"36":"កខ","50":"កខ"})");
  const json::Value doc = studio.ok("translate_open", {{"dir", film.dir.string()}})["doc"];
  EXPECT_EQ(doc["proposals"], json::parse(R"({"36":"កខ","50":"កខ"})"));
  EXPECT_EQ(doc["lines"][25]["text"], "ថ្មី");
  std::vector<std::string> log;
  for (const json::Value& line : done["log"]) log.push_back(line["text"]);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "No proposal for 1 line changed in s.km.srt after this run asked about it: cue 26."),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "2 shorter lines proposed, 0 failed"), log.end());
}

TEST(TranslateCommands, ASaveRacingTheFinalPartLeavesWholeFiles) {
  Studio studio;
  Film film;
  const fs::path replay = testing::temp_dir("replay") / "r.json";
  write_text(replay, R"({"1":"ក","2":"ខ"})");
  ScopedEnv fixture("VARNELLE_TRANSLATE_FIXTURE", replay.string());
  write_text(film.out, "1\n00:00:01,000 --> 00:00:03,000\nចាស់\n");
  const json::Value job = studio.ok("start_translate", film.plan());
  for (int i = 0; i < 20; ++i)
    studio.ok("translate_save", {{"path", film.out.string()}, {"edits", {{{"n", 1}, {"text", "ថ្មី"}, {"edited", true}}}}});
  studio.wait_state(job["id"].get<std::string>(), "done");
  studio.settle(job["id"].get<std::string>());

  const auto km = translate::read_km(film.out);
  EXPECT_TRUE(km.at(1) == "ក" || km.at(1) == "ថ្មី") << km.at(1);
  EXPECT_NO_THROW(json::parse(read_text(translate::work_file(film.out, ".json"))));
  for (const auto& entry : fs::recursive_directory_iterator(film.dir))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace varnelle::commands::translate_test
