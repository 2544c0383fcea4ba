#include "core/translate/alternatives.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "core/engines/gemini.hpp"
#include "core/jobs/run.hpp"
#include "core/kinds.hpp"
#include "core/keys.hpp"
#include "core/translate/job.hpp"
#include "core/translate/result.hpp"
#include "core/translate/sources.hpp"
#include "fakes/fake_claude.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/gemini_translator.hpp"
#include "fakes/http_server.hpp"
#include "support/pause_bound.hpp"
#include "support/stop_timing.hpp"
#include "support/error_text.hpp"
#include "support/file_limit.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::translate {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeClaude;
using fakes::ScopedEnv;
using translator::Task;
using varnelle::testing::error_text;
using varnelle::testing::temp_dir;
using varnelle::testing::write_text;

// The `claude` tool's answer of `km` for cue `n`.
std::string claude_reply(std::uint32_t n, const std::string& km) {
  return fmt::format(R"({{"type":"result","is_error":false,"result":"done","structured_output":{{"lines":[{{"n":{},"km":"{}"}}]}}}})",
                     n, km);
}

// A translated film of five cues and the fake tool that suggests.
struct Translated {
  fs::path dir = temp_dir("Film");
  fs::path source = dir / "s.en.srt";
  fs::path out = dir / "s.km.srt";
  FakeClaude claude{temp_dir("bin")};
  ScopedEnv bin{"VARNELLE_BIN_DIR", claude.dir().string()};
  std::vector<srt::Cue> cues = testing::cues(5);

  Translated() {
    write_text(source, srt::write(cues));
    std::vector<srt::Cue> km = cues;
    for (auto& c : km) c.text = "ក";
    write_text(out, srt::write(km));
    State state;
    state.source = "s.en.srt";
    state.save(out);
  }
  Settings settings(std::uint32_t n, const std::string& model = "m") const {
    return Settings::make(source, out, translator::TranslatorChoice::claude(model), Task::Shorter,
                          std::vector<std::uint32_t>{n}, testing::options(false, true), {});
  }
  // The file that keeps the reply to cue `n`'s request for `task` with the given context.
  fs::path cache(const Settings& s, Task task, std::uint32_t n, std::vector<std::uint32_t> context) const {
    CueRefs refs;
    for (auto c : context) refs.push_back(&cues[c - 1]);
    return alternatives_shelf(out).file(alternative_name(s, request(s, task, {&cues[n - 1]}, refs, read_km(out))));
  }
};

// `told` tells both suggestions for cue 3 lost, their answer never come `why`.
void expect_both_told(const std::string& told, const std::string& why) {
  for (const char* which : {"shorter", "closer"})
    EXPECT_NE(told.find(std::string("The ") + which + " suggestion for cue 3 was paid for, but its answer never came" +
                        why + ", so it is lost. Try again to ask for it again; it is billed again."),
              std::string::npos)
        << told;
}

TEST(TranslateAlternatives, AsksOnceAndAnswersAgainFromTheCache) {
  Translated film;
  film.claude.answer(claude_reply(3, "ខ"));
  const Settings s = film.settings(3);
  const Alternatives first = alternatives(s, 3);
  EXPECT_EQ(first.shorter, "ខ");
  EXPECT_EQ(first.closer, "ខ");
  EXPECT_EQ(film.claude.runs(), 2);
  EXPECT_EQ(json::compact(json::Ordered(first)), R"({"shorter":"ខ","closer":"ខ"})");

  alternatives(s, 3);
  EXPECT_EQ(film.claude.runs(), 2);  // both from the cache

  // Fitting to length asks nothing new of a shorter line, which is always
  // fitted: only the closer one is a new question.
  alternatives(Settings::make(film.source, film.out, translator::TranslatorChoice::claude("m"), Task::Shorter,
                              std::vector<std::uint32_t>{3}, testing::options(true, true), {}),
               3);
  EXPECT_EQ(film.claude.runs(), 3);

  // Another model, or another Khmer text, makes new requests.
  const fs::path before = film.cache(s, Task::Shorter, 3, {1, 2});
  EXPECT_TRUE(fs::exists(before));
  alternatives(film.settings(3, "other"), 3);
  EXPECT_EQ(film.claude.runs(), 5);
  auto km = film.cues;
  for (auto& c : km) c.text = "គ";
  write_text(film.out, srt::write(km));
  alternatives(s, 3);
  EXPECT_EQ(film.claude.runs(), 7);
  EXPECT_NE(film.cache(s, Task::Shorter, 3, {1, 2}), before);
}

// The disk fills as the two suggestions arrive: the refusal of the first
// stops nothing, both replies are held, and asking again once space is freed
// pays for nothing. Files may not grow past 16 KB meanwhile; each reply is
// longer.
TEST(TranslateAlternatives, RepliesTheDiskRefusesAreHeldAndAskingAgainPaysNothing) {
  Translated film;
  fakes::GeminiTranslator gemini;
  gemini.answer("ខ");
  gemini.pad(32 * 1024);
  const Settings s = Settings::make(film.source, film.out, gemini.engine(), Task::Shorter,
                                    std::vector<std::uint32_t>{3}, testing::options(false, true), {});
  const std::string seen = varnelle::testing::answer_within(16 * 1024, [&](const std::function<void()>& room) {
    const std::string refused = error_text([&] { alternatives(s, 3); });
    room();  // space freed
    return refused + "\n" + json::compact(json::Ordered(alternatives(s, 3)));
  });
  // Whichever arrives first is refused first.
  const auto held = [](const char* which) {
    return std::string("The ") + which +
           " suggestion for cue 3 could not be saved, so it is held and is not paid for again: free some space and "
           "ask again before quitting the studio. The disk said: File too large (os error 27)\n"
           R"({"shorter":"ខ","closer":"ខ"})";
  };
  EXPECT_TRUE(seen == held("shorter") || seen == held("closer")) << seen;
  EXPECT_EQ(gemini.asked(), 2u);
  EXPECT_TRUE(fs::exists(film.cache(s, Task::Shorter, 3, {1, 2})));
  EXPECT_TRUE(fs::exists(film.cache(s, Task::Closer, 3, {1, 2})));
}

// Gemini makes both suggestions and their answers are lost on the way: the
// one answer tells both as paid for and lost, so the next press asks both
// once more and answers.
TEST(TranslateAlternatives, BothSuggestionsLostAreToldInOneAnswer) {
  Translated film;
  fakes::GeminiTranslator gemini;
  gemini.answer("ខ");
  gemini.server().fail_after_work("POST", R"(/v1beta/models/(.+))", varnelle::testing::Fate::BadGateway, 2);
  const Settings s = Settings::make(film.source, film.out, gemini.engine(), Task::Shorter,
                                    std::vector<std::uint32_t>{3}, testing::options(false, true), {});
  const std::string told = error_text([&] { alternatives(s, 3); });
  expect_both_told(told, ": 502 Bad Gateway came in its place");
  EXPECT_EQ(json::compact(json::Ordered(alternatives(s, 3))), R"({"shorter":"ខ","closer":"ខ"})");
  EXPECT_EQ(gemini.asked(), 4u);
}

// A run of shorter lines for cue 3 kept its reply to the very request the
// cue's shorter suggestion makes: the suggestion is read from that run's
// shelf, and only the closer one is asked. A reply that failed the line is
// left to the run, and asked anew.
TEST(TranslateAlternatives, ReadTheReplyARunOfTheFileKeptWhenItAnswersTheLine) {
  fill_kinds();
  for (const bool answered : {true, false}) {
    Translated film;
    const Settings s = film.settings(3);
    film.claude.answer(claude_reply(3, answered ? "ខ" : "привет"));
    std::stop_source never;
    const jobs::Job ran = jobs::run(job(film.source, s, run_id(film.source, s)), jobs::PauseSignal(never.get_token()),
                                    [](const jobs::Job&) {});
    ASSERT_EQ(ran.state, jobs::JobState::Done) << ran.error.value_or("");
    const int asked = film.claude.runs();

    film.claude.answer(claude_reply(3, "គ"));
    const Alternatives got = alternatives(s, 3);
    EXPECT_EQ(got.shorter, answered ? "ខ" : "គ") << answered;
    EXPECT_EQ(got.closer, "គ") << answered;
    EXPECT_EQ(film.claude.runs(), asked + (answered ? 1 : 2)) << answered;
    EXPECT_EQ(fs::exists(film.cache(s, Task::Shorter, 3, {1, 2})), !answered) << answered;
  }
}

TEST(TranslateAlternatives, SendsUpToThreeCuesBeforeAsContext) {
  Translated film;
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> cases[] = {{1, {}}, {2, {1}}, {5, {2, 3, 4}}};
  for (const auto& [n, context] : cases) {
    film.claude.answer(claude_reply(n, "ខ"));
    const Settings s = film.settings(n);
    alternatives(s, n);
    EXPECT_TRUE(fs::exists(film.cache(s, Task::Shorter, n, context))) << n;
    EXPECT_TRUE(fs::exists(film.cache(s, Task::Closer, n, context))) << n;
  }
}

TEST(TranslateAlternatives, DropsAnUnusableReplyFromTheCache) {
  Translated film;
  const Settings s = film.settings(3);
  const fs::path shorter = film.cache(s, Task::Shorter, 3, {1, 2});
  const fs::path closer = film.cache(s, Task::Closer, 3, {1, 2});

  // A cached reply for the wrong cue: refused, removed, asked again next time.
  write_text(shorter, claude_reply(4, "ខ"));
  film.claude.answer(claude_reply(3, "ខ"));
  EXPECT_EQ(error_text([&] { alternatives(s, 3); }),
            "the cue numbers did not match the request: missing cue 3; cue 4 not asked for");
  EXPECT_FALSE(fs::exists(shorter));
  EXPECT_EQ(alternatives(s, 3).shorter, "ខ");

  // A line in another script is the cue's own refusal.
  fs::remove(shorter);
  fs::remove(closer);
  film.claude.answer(claude_reply(3, "привет"));
  EXPECT_EQ(error_text([&] { alternatives(s, 3); }),
            "The suggestion for cue 3 was unusable: the line has `п`, which is not Khmer script.");
  EXPECT_FALSE(fs::exists(shorter));
}

TEST(TranslateAlternatives, TheShorterRequestsFailureIsTheAnswer) {
  Translated film;
  const Settings s = film.settings(3);
  // The closer one is answered from its cache, the shorter one asks and fails.
  write_text(film.cache(s, Task::Closer, 3, {1, 2}), claude_reply(3, "ខ"));
  film.claude.answer("", "boom", 1);
  EXPECT_EQ(error_text([&] { alternatives(s, 3); }), "Claude stopped: boom. Check that `claude` is signed in, then resume.");
  EXPECT_FALSE(fs::exists(film.cache(s, Task::Shorter, 3, {1, 2})));
  EXPECT_TRUE(fs::exists(film.cache(s, Task::Closer, 3, {1, 2})));

  // A failure stops the other request where it stands: the hanging tool is
  // killed and the call returns.
  fs::remove(film.cache(s, Task::Closer, 3, {1, 2}));
  write_text(film.cache(s, Task::Shorter, 3, {1, 2}), claude_reply(4, "ខ"));
  film.claude.answer("", "", 0, /*hang=*/true);
  EXPECT_EQ(error_text([&] { alternatives(s, 3); }),
            "the cue numbers did not match the request: missing cue 3; cue 4 not asked for");
  EXPECT_TRUE(varnelle::testing::process_gone(film.claude.pid()));
  EXPECT_FALSE(fs::exists(film.cache(s, Task::Closer, 3, {1, 2})));
}

TEST(TranslateAlternatives, ATranslatorThatSaysNothingEndsWithinTheLimitOrOnAStop) {
  Translated film;
  const http::Limits limits{1s, 300ms};

  // The tool takes the request and then prints nothing.
  film.claude.answer("", "", 0, /*hang=*/true);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { alternatives(film.settings(3), 3, limits); }),
            "Claude could not run (it said nothing for 0.3 s). Check the internet connection and your Claude usage "
            "limit, then resume; the translation continues from this batch.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(3s));
  EXPECT_TRUE(varnelle::testing::process_gone(film.claude.pid()));

  // Gemini takes the connection and then says nothing.
  varnelle::testing::FakeServer quiet;
  quiet.routes().Post(R"(/v1beta/models/(.+))", [&quiet](const httplib::Request&, httplib::Response&) {
    while (!quiet.stopping()) std::this_thread::sleep_for(10ms);
  });
  quiet.start();
  gemini::set_base_for_tests(quiet.url("/v1beta"));
  keys::remember(keys::KeyId::Gemini, "k-1");
  const Settings by_gemini = Settings::make(film.source, film.out, translator::TranslatorChoice::gemini("m"),
                                            Task::Shorter, std::vector<std::uint32_t>{3}, testing::options(false, true), {});
  began = std::chrono::steady_clock::now();
  // Sent whole and never answered: each suggestion may have been made and
  // billed, and both are told at once.
  const std::string told = error_text([&] { alternatives(by_gemini, 3, limits); });
  expect_both_told(told, " (nothing came or went for 0.3 s)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, varnelle::testing::scaled(3s));
  gemini::set_base_for_tests(std::nullopt);

  // Without limits a stop from outside (the app closing) ends both at once.
  EXPECT_LT(varnelle::testing::time_to_stop(200ms, [&](std::stop_token stop) {
              alternatives(film.settings(4), 4, {}, stop);
            }),
            varnelle::testing::kPauseBound);
}

TEST(TranslateAlternatives, RefusesWhatCannotBeReworked) {
  Translated film;
  auto km = film.cues;
  km[1].text = "";
  write_text(film.out, srt::write(km));
  EXPECT_EQ(error_text([&] { alternatives(film.settings(9), 9); }), "Cue 9 is not in the source file.");
  EXPECT_EQ(error_text([&] { alternatives(film.settings(2), 2); }), "Cue 2 has no Khmer yet. Retranslate it first.");
  // The source the Khmer was made from, when it is not the one the run was made for.
  write_text(film.dir / "old.en.srt", srt::write(testing::numbered({1, 2, 3, 2, 4})));
  State{"old.en.srt", {}, {}, {}}.save(film.out);
  EXPECT_EQ(error_text([&] { alternatives(film.settings(3), 3); }), testing::refusal("old.en.srt", "2"));
  fs::remove(work_file(film.out, ".json"));
  EXPECT_EQ(error_text([&] { alternatives(film.settings(1), 1); }),
            "This translation has no record of its source file.");
  EXPECT_EQ(film.claude.runs(), 0);
}

}  // namespace
}  // namespace varnelle::translate
