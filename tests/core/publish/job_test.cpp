// The publish request and the job's set-up: reading and writing the request,
// the checks, the job id, and when a request resumes its saved job.
#include <gtest/gtest.h>
#include <cmath>
#include <functional>

#include "core/jobs/task.hpp"
#include "core/publish/fnv.hpp"
#include "core/publish/job.hpp"
#include "core/publish/start.hpp"
#include "fakes/fake_shell.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::publish {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

Settings read(const std::string& text) { return json::read<Settings>(text); }

// Holds just the keys a request cannot do without; the empty series shows that its fields all have
// defaults. Tests change one thing at a time from here.
const std::string kMinimal = R"({"url":"https://admin.sorella.tv","email":"a@b.c","dir":"/films/F","series":{},)"
                             R"("episodes":[{"path":"/films/F/ep1.mp4","title":"One"}]})";

// kMinimal with `key` set to `value` (raw JSON) in the request, or in its series.
std::string with(const std::string& key, const std::string& value, bool in_series = false) {
  // Parses a new copy on each call, so kMinimal stays as it is. `value` must be valid JSON by
  // itself, which is why a text is passed with its own quotes, as in R"("tavik")".
  json::Value v = json::parse(kMinimal);
  (in_series ? v["series"] : v)[key] = json::parse(value);
  return v.dump();
}

TEST(PublishRequest, ReadsWithDefaultsAndRefusesWhatDoesNotFit) {
  const Settings s = read(kMinimal);
  EXPECT_EQ(s.site, Site::Sorella);
  EXPECT_EQ(s.series, Series{});
  EXPECT_FALSE(s.poster || s.banner || s.series_id || s.season);
  EXPECT_EQ(s.episodes, (std::vector<Episode>{{"/films/F/ep1.mp4", "One"}}));
  EXPECT_EQ(read(with("site", R"("tavik")")).site, Site::Tavik);
  // Season 0 is a real value and has to stay distinct from no season at all.
  EXPECT_EQ(read(with("season", "0")).season, 0u);
  EXPECT_EQ(read(with("poster", "null")), s) << "null is missing for the four optional keys";
  EXPECT_EQ(read(with("series_id", "null")), s);
  EXPECT_EQ(read(with("full_price", "5", true)).series.full_price, 5.0);
  EXPECT_EQ(read(with("newer_screen", "1")), s) << "unknown keys are dropped";

  struct Case { const char* name; std::string text; std::string error; };
  // Null passes for missing only on the four optional keys: `site` has a default and may be left
  // out, yet null is refused there, as it is inside the series. The last id is 2^63, one more than
  // a signed 64-bit integer can hold.
  const Case cases[] = {
      {"no series", R"({"url":"u","email":"e","dir":"d","episodes":[]})", "missing field `series`"},
      {"no url", R"({"email":"e","dir":"d","series":{},"episodes":[]})", "missing field `url`"},
      {"episode without title", with("episodes", R"([{"path":"/a.mp4"}])"), "missing field `title`"},
      {"null url", with("url", "null"), "invalid type: null, expected a string"},
      {"null site", with("site", "null"), "invalid type: null"},
      {"other site", with("site", R"("youtube")"), "unknown variant `youtube`, expected `sorella` or `tavik`"},
      {"negative season", with("season", "-1"), "invalid value: integer `-1`, expected u32"},
      {"fraction price", with("episode_price", "20.5", true), "invalid type: floating point `20.5`, expected u32"},
      {"null inside the series", with("title", "null", true), "invalid type: null, expected a string"},
      {"text for a number", with("views_base", R"("5")", true), "invalid type: string \"5\", expected u64"},
      {"number for a text", with("color", "5", true), "invalid type: integer `5`, expected a string"},
      {"id past 64 bits", with("series_id", "9223372036854775808"), "invalid value: integer `9223372036854775808`"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text([&] { read(c.text); });
    // Looks for the words anywhere in the message, since the reader puts text of its own around
    // them.
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
}

TEST(PublishRequest, WritesEveryKeyInByteOrderWithFloatPrices) {
  // The price goes in as the integer 5 and has to come out as 5.0, while the whole-number fields
  // such as episode_price are written without a fraction.
  Settings s = read(with("full_price", "5", true));
  s.poster = "/p.png";
  json::Value written;
  to_json(written, s);
  // Unset optional values are written as null instead of being left out. That is safe for the read
  // below because null counts as missing on those four keys.
  EXPECT_EQ(json::compact(written),
            R"({"banner":null,"dir":"/films/F","email":"a@b.c","episodes":[{"path":"/films/F/ep1.mp4","title":"One"}],)"
            R"("poster":"/p.png","season":null,"series":{"color":"","credit":"","episode_price":0,"featured":false,)"
            R"("free_episodes":0,"full_price":5.0,"full_price_was":0.0,"genres":[],"published":false,"slug":"",)"
            R"("synopsis":"","synopsis_km":"","title":"","title_km":"","views_base":0},"series_id":null,)"
            R"("site":"sorella","url":"https://admin.sorella.tv"})");
  json::Document doc{std::move(written)};
  EXPECT_EQ(doc.reader().as<Settings>(), s) << "what the job keeps reads back as it was";
}

TEST(PublishJobId, FnvAndGoldenIds) {
  // These are the published results of 64-bit FNV-1a; the empty text gives the hash's starting
  // value.
  EXPECT_EQ(hex16(fnv("")), "cbf29ce484222325");
  EXPECT_EQ(hex16(fnv("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(hex16(fnv("foobar")), "85944171f73967e8");

  Settings s = read(kMinimal);
  s.series.slug = "my-series";
  s.series.title = "My Series";
  // The id also names the job's folder under ".work", so a change in how it is computed would keep
  // saved jobs from being found. That is why whole ids are spelled out here.
  EXPECT_EQ(job_id(s), "publish-59168ddcf5a26c74");
  s.url = "  https://admin.sorella.tv/// ";
  EXPECT_EQ(job_id(s), "publish-59168ddcf5a26c74") << "the address is trimmed";
  s.series.synopsis = "changed";
  s.email = "other@b.c";
  EXPECT_EQ(job_id(s), "publish-59168ddcf5a26c74") << "only the address and the series name the job";
  // One space at the end is enough for another id; unlike the address, the title is not trimmed
  // first.
  s.series.title = "My Series ";
  EXPECT_NE(job_id(s), "publish-59168ddcf5a26c74") << "the title is hashed as given";

  // Once a series on the site is chosen, its id and the season enter the hash. The ids are signed,
  // so a negative one has to work as well.
  s.series_id = 12;
  s.season = 3;
  EXPECT_EQ(job_id(s), "publish-331816f3acff55d2");
  s.series_id = -5;
  s.season.reset();
  EXPECT_EQ(job_id(s), "publish-7d681a5b03463e61");
  s.season = 1;
  EXPECT_NE(job_id(s), "publish-7d681a5b03463e61") << "no season and season 1 differ";

  Settings t = read(kMinimal);
  t.url = "https://admin.tavik.tv";
  // A title outside ASCII is hashed too, though it would give an empty slug.
  t.series.title = "រឿង Tea Time";
  EXPECT_EQ(job_id(t), "publish-943849b2c3c4deb5");
}

TEST(PublishSlug, KeepsAsciiLettersAndDigits) {
  struct Case { std::string text; std::string slug; };
  // A run of other characters becomes one hyphen, and hyphens at either end are dropped. The cut
  // to 80 comes after that: 79 letters, a hyphen and "y" make 81, so the cut leaves the hyphen
  // last. Accented letters are dropped, not turned into plain ones.
  const Case cases[] = {
      {"Tea Time! 2", "tea-time-2"},
      {"--A--B--", "a-b"},
      {"Café", "caf"},
      {"ÉCOLE", "cole"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x') + "-"},
      {"រឿងខ្មែរ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.text), c.slug) << c.text;
}

TEST(PublishChecks, RefuseInOrder) {
  const std::string kNoTitle = "Give the series an English title, or a web address (slug) in Latin letters.";
  struct Case { const char* name; std::function<void(Settings&)> change; std::string error; };
  // kMinimal has no title, so the first case breaks two rules and shows that episodes are checked
  // first. A Khmer title passes only with a Latin slug, but a slug cannot stand in for a blank
  // title.
  const Case cases[] = {
      {"no episodes and no title: the first check", [](Settings& s) { s.episodes.clear(); },
       "Add at least one episode."},
      {"no title", [](Settings&) {}, kNoTitle},
      {"spaces for a title, good slug", [](Settings& s) { s.series.title = "  "; s.series.slug = "ok"; }, kNoTitle},
      {"Khmer title, no slug", [](Settings& s) { s.series.title = "រឿង"; }, kNoTitle},
      {"Khmer title, Latin slug", [](Settings& s) { s.series.title = "រឿង"; s.series.slug = "my-series"; }, "no error"},
      {"existing series needs no title", [](Settings& s) { s.series_id = 4; }, "no error"},
      {"season 1000", [](Settings& s) { s.series_id = 4; s.season = 1000; }, "no error"},
      {"season 0", [](Settings& s) { s.series_id = 4; s.season = 0; }, "no error"},
      {"season 1001", [](Settings& s) { s.series_id = 4; s.season = 1001; }, "A season number goes up to 1000."},
      {"title before season", [](Settings& s) { s.season = 1001; }, kNoTitle},
  };
  for (const auto& c : cases) {
    Settings s = read(kMinimal);
    c.change(s);
    // error_text gives "no error" when nothing is thrown, so cases that pass and cases that fail
    // share one comparison.
    EXPECT_EQ(error_text([&] { check(s); }), c.error) << c.name;
  }

  // With a series already chosen the title is not needed, which leaves the episode files as the
  // only thing to refuse.
  Settings s = read(with("series_id", "4"));
  // Only the extension of the file's own name counts, in either letter case. A name that is just
  // ".webm" has no extension, and neither does "clip" in a folder called "a.mp4".
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
           {"/a/b.webm", true}, {"/a/b.m4v", true}, {"/a/E.MP4", true}, {"/a/b.mov", false}, {"/a/noext", false},
           {"/a/.webm", false}, {"/a.mp4/clip", false}, {"/a/b.", false}}) {
    // The path under test stands between a good file and a bad one. If it passes, the error names
    // the third file, which proves the check went on; if not, the second is named, as the first
    // bad one in order.
    s.episodes = {{"/a/ok.mp4", "first"}, {path, "second"}, {"/a/also-bad.avi", "third"}};
    EXPECT_EQ(error_text([&] { check(s); }),
              ok ? "/a/also-bad.avi is not MP4 or WebM, the only videos the site takes."
                 : path + " is not MP4 or WebM, the only videos the site takes.")
        << path;
  }
}

TEST(PublishForm, PricesHaveTwoDecimalsAndNeverGoBelowZero) {
  struct Case { double price; const char* text; };
  // 2.675 has no exact binary form and is stored slightly below that value, so it rounds to 2.67.
  // Negative zero and NaN are listed because plain formatting would print a minus sign or "nan".
  const Case cases[] = {{4.5, "4.50"}, {3, "3.00"}, {300, "300.00"}, {2.675, "2.67"}, {-2, "0.00"},
                        {-0.0, "0.00"}, {0, "0.00"}, {std::nan(""), "0.00"}};
  for (const auto& c : cases) EXPECT_EQ(price_text(c.price), c.text) << c.price;
}

TEST(PublishForm, FlagsGenresAndPicturesOnlyWhenThere) {
  // Joins the parts in the order they are sent, so one string comparison covers names, values,
  // order and anything extra.
  const auto names = [](const std::vector<http::Part>& form) {
    std::string out;
    for (const auto& part : form) out += part.name + "=" + part.data + " ";
    return out;
  };
  Series s;
  s.featured = true;
  // A flag that is off is left out of the form altogether, while empty texts and zero numbers are
  // still sent.
  EXPECT_EQ(names(series_form(s, std::nullopt, std::nullopt)),
            "title= slug= title_km= synopsis= synopsis_km= free_episodes=0 episode_price=0 full_price=0.00 "
            "full_price_was=0.00 views_base=0 credit= color= featured=1 ");
  s.featured = false;
  s.published = true;
  s.genres = {-4};
  const std::string form = names(series_form(s, "image/p", "image/b"));
  // The fields before "color=" were compared in full above, so only the flags, genres and pictures
  // are left to check.
  EXPECT_EQ(form.substr(form.find("color=")),
            "color= published=1 genres=-4 poster=image/p banner=image/b ");
}

struct SavedJob {
  // Has to be declared before `request`: members are initialised in this order, and the request's
  // initialiser copies `dir`.
  fs::path dir = testing::temp_dir("Film");
  Settings request = [this] {
    Settings s = read(kMinimal);
    s.dir = dir;
    s.series.title = "Tea Time";
    return s;
  }();
  // Worked out from the request at each call. A new synopsis leaves the folder the same, but a new
  // title would point to another one.
  fs::path work() const { return dir / ".work" / job_id(request); }
};

TEST(PublishJob, ResumesTheSameRequestAndReplacesAChangedOne) {
  SavedJob saved;
  jobs::Job first = job(saved.request);
  EXPECT_EQ(first.tool, Tool::Publish);
  // One part for the series and one for its single episode.
  EXPECT_EQ(first.parts_total, 2u);
  EXPECT_EQ(first.inputs, (std::vector<fs::path>{"/films/F/ep1.mp4"}));
  first.parts_done = 1;
  first.state = jobs::JobState::Paused;
  // The next call to job() can learn of this progress only from the file, so the job has to be
  // saved first.
  first.save();
  const std::vector<std::string> markers{"series.json", "ep-1.json", "ep-2-2.json"};
  for (const auto& name : markers) testing::write_text(saved.work() / name, "{}");
  testing::write_text(saved.work() / "inputs.json", "{}");
  // Shares its name with a marker but lies in "uploads", so it has to go with that folder when the
  // job is rebuilt.
  testing::write_text(saved.work() / "uploads" / "ep-1.json", "{}");

  const jobs::Job again = job(saved.request);
  EXPECT_EQ(again.parts_done, 1u) << "the same request resumes";
  EXPECT_TRUE(fs::exists(saved.work() / "inputs.json"));

  // The synopsis is no part of the job id, so this changed request meets the saved job in the same
  // folder instead of starting another beside it.
  saved.request.series.synopsis = "A new synopsis";
  const jobs::Job replaced = job(saved.request);
  EXPECT_EQ(replaced.id, first.id);
  EXPECT_EQ(replaced.parts_done, 0u) << "a changed request starts over";
  // Markers outlive the rebuild because they record what is already on the site; without them the
  // new run would post it again.
  for (const auto& name : markers) EXPECT_TRUE(fs::exists(saved.work() / name)) << name << ": what the site holds";
  EXPECT_FALSE(fs::exists(saved.work() / "inputs.json"));
  EXPECT_FALSE(fs::exists(saved.work() / "uploads"));
}

TEST(PublishJob, ARequestGoesOnWithTheJobOfItsEpisodesWhateverElseItChanges) {
  struct Case { const char* name; std::function<void(Settings&)> change; bool same_job; };
  // One shared episode file on the same address is enough to keep the job, even when another is
  // added. The case with other files also needs a new title: the id does not cover episodes, so
  // the fallback id would otherwise equal the first one.
  const Case cases[] = {
      {"the title fixed", [](Settings& s) { s.series.title = "Tea Time!"; }, true},
      {"an episode added, the slug set", [](Settings& s) {
         s.episodes.push_back({"/films/F/ep2.mp4", "Two"});
         s.series.slug = "tea";
       }, true},
      {"another site address", [](Settings& s) { s.url = "https://admin.tavik.tv"; s.series.title = "X"; }, false},
      {"other episode files", [](Settings& s) { s.episodes = {{"/films/F/other.mp4", "One"}}; s.series.title = "X"; },
       false},
      {"a series on the site", [](Settings& s) { s.series_id = 12; }, false},
  };
  for (const auto& c : cases) {
    SavedJob saved;
    const std::string first = job(saved.request).id;
    EXPECT_EQ(job_for(saved.request), first) << c.name;
    c.change(saved.request);
    // When no saved job fits, job_for falls back to the id computed from the request.
    EXPECT_EQ(job_for(saved.request), c.same_job ? first : job_id(saved.request)) << c.name;
    EXPECT_NE(job_id(saved.request), first) << c.name << ": the id alone names another job";
  }
}

TEST(PublishJob, AStartForARunningIdLeavesItsJobAndFolderUntouched) {
  SavedJob saved;
  jobs::Job running = job(saved.request);
  running.state = jobs::JobState::Running;
  running.parts_done = 1;
  running.save();
  testing::write_text(saved.work() / "series.json", R"({"series_id":41})");
  // Keeps the job file's whole text, so that the check after the start notices any rewrite and not
  // only a changed count.
  const std::string file = testing::read_text(jobs::Job::path(saved.dir, running.id));

  testing::FakeApp fake;
  // Registers the id as running without a real task behind it; folder and id together are the key.
  ASSERT_TRUE(fake.running.add({saved.dir, running.id}, std::stop_source()));
  // Changes something outside the id, so the start still meets the running job. With nothing
  // running, this change would rebuild the job and reset parts_done to 0.
  saved.request.series.synopsis = "Changed while it runs";
  const jobs::Job answer = start(fake.app, saved.request);
  EXPECT_EQ(answer.parts_done, 1u);
  EXPECT_EQ(testing::read_text(jobs::Job::path(saved.dir, running.id)), file);
  EXPECT_TRUE(fs::exists(saved.work() / "series.json"));
  // Taken away by hand, as no task will end and do it; the refusal below then cannot come from a
  // running job.
  fake.running.remove({saved.dir, running.id});

  // A request that fails its checks is refused before anything is looked at.
  saved.request.episodes.clear();
  EXPECT_EQ(error_text([&] { start(fake.app, saved.request); }), "Add at least one episode.");
}

TEST(PublishJob, PartsReadTheJobsSettingsBack) {
  SavedJob saved;
  jobs::Job built = job(saved.request);
  EXPECT_EQ(Parts(built).settings(), saved.request);
  // `episodes` is a required key, so the saved settings no longer read as a request. The error
  // comes from building Parts, before any part could run.
  built.settings.erase("episodes");
  EXPECT_EQ(error_text([&] { Parts{built}; }), "could not read JSON: missing field `episodes`");
}

}  // namespace
}  // namespace varnelle::publish
