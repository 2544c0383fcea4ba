// The search's rows for publishing and artwork: a new series with two
// episodes published to the fake site, as the Publish screen starts it (on
// a site with only the calls every site has, and, in the deep search, on one
// that also lists a series' episodes); the
// key art of the Combine screen (the frame choice, the drawing and the saved
// cover) against a fake Gemini; and the Poster screen's drawing and its save
// against a fake image service. What the site made is counted as posts:
// nothing may be made there twice.
#include <cstdlib>
#include <string>

#include "commands/poster.hpp"
#include "core/base64.hpp"
#include "core/engines/gemini.hpp"
#include "core/keys.hpp"
#include "fakes/gemini_art_service.hpp"
#include "fakes/image_edit_service.hpp"
#include "fakes/site.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "writes/rows.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSiteUrl = "VARNELLE_TEST_SITE_URL";
constexpr const char* kImageBase = "VARNELLE_TEST_IMAGE_BASE";

// The manifest of the scenario's film, "Film" of stem "film".
void film_record(const World& w) {
  write_text(w.film / "film.json", R"({"version":1,"title":"Film","stem":"film","created_at":1})");
}

json::Value bytes_of(const std::string& text) { return json::Value(std::vector<std::uint8_t>(text.begin(), text.end())); }

// What the site made, as posts: each series by its form, each episode by
// what it was added with.
void count_posts(Services& services, const FakeSite& site) {
  services.posted([&site] {
    std::vector<PaidAsk> out;
    for (const FakeSite::Created& made : site.created()) {
      std::string asked = "series";
      for (const auto& [name, value] : made.fields) asked += "&" + name + "=" + value;
      out.push_back({asked, "", made.at});
    }
    return out;
  });
  services.posted([&site] {
    std::vector<PaidAsk> out;
    for (const SeenRequest& r : site.requests("POST", "/api/admin/episodes"))
      if (r.answer.find("\"number\"") != std::string::npos) out.push_back({"episode " + r.body, r.answer, r.at});
    return out;
  });
}

// The Publish screen's start: a new series "Film" with its poster and two
// episodes, on the site the services run.
std::optional<std::string> publish(Driver& d) {
  const json::Value episodes = json::Value::array({
      json::Value{{"path", (d.film / "episodes" / "Film ep-01.mp4").string()}, {"title", "The boat"}},
      json::Value{{"path", (d.film / "episodes" / "Film ep-02.mp4").string()}, {"title", "The harbour"}},
  });
  const json::Value request = {{"site", "sorella"},
                               {"url", std::getenv(kSiteUrl)},
                               {"email", "admin@example.com"},
                               {"dir", d.film.string()},
                               {"series", {{"title", "Film"}, {"slug", "film"}, {"synopsis", "At sea."}}},
                               {"poster", (d.film / "poster.png").string()},
                               {"episodes", episodes}};
  const json::Value ended = d.run("start_publish", {{"settings", request}});
  if (!ended.is_object()) return std::nullopt;
  return ended["id"].get<std::string>();
}

// `listing`: the site lists a series' episodes, which settles a post whose
// answer a crash lost by the post's own video; without it the series'
// episode count settles it.
Scenario publishing(bool listing) {
  Scenario s;
  s.name = listing ? "publish-new-series-listed" : "publish-new-series";
  s.services = [listing](Services& services) {
    auto& site = services.make<FakeSite>();
    if (listing) site.serve_episode_listing();
    site.on_made = services.lasting(false);
    services.env[kSiteUrl] = site.url();
    count_posts(services, site);
    services.rewinds([&site](std::chrono::steady_clock::time_point to) { site.rewind(to); });
  };
  s.prepare = [](const World& w) {
    film_record(w);
    for (const char* episode : {"Film ep-01.mp4", "Film ep-02.mp4"})
      if (!make_video(w.film / "episodes" / episode)) throw Error::message("ffmpeg could not make an episode");
    if (!make_media({"-f", "lavfi", "-i", "testsrc=size=48x64", "-frames:v", "1", (w.film / "poster.png").string()}))
      throw Error::message("ffmpeg could not make the poster");
  };
  s.open = [](Driver& d) {
    d.studio.keys.set(keys::KeyId::Sorella, "s3cret");
    keys::remember(keys::KeyId::Sorella, "s3cret");
  };
  s.act = publish;
  s.start_over = false;
  // What the site holds from the film's folder; when the site made each
  // post, and read each count, differs from run to run.
  s.products = {".work/paid/sites"};
  s.varying = {"made_between", "listed_between"};
  return s;
}

// The Combine screen's key art: Gemini picks the frames of three moments,
// draws a thumbnail from them, and the cover made from it is saved in the
// film folder with the drawing it came from.
Scenario key_art() {
  Scenario s;
  s.name = "key-art-cover";
  s.services = [](Services& services) {
    auto& gemini = services.make<fakes::GeminiArtService>();
    gemini.answer = R"({"frames":[2,1],"line1":"\u1780","line2":""})";
    services.env["VARNELLE_GEMINI_STT_URL"] = gemini.server.url();
    services.env[kGeminiBase] = gemini.content_base();
    services.paid(gemini.server, [](const SeenRequest& r) -> std::optional<std::string> {
      if (r.method != "POST") return std::nullopt;
      return r.path + " " + r.body;
    });
  };
  s.prepare = [](const World& w) {
    film_record(w);
    if (!make_video(w.film / "film.km.mp4", 2)) throw Error::message("ffmpeg could not make the film");
  };
  s.open = [](Driver& d) {
    gemini::set_base_for_tests(std::getenv(kGeminiBase));
    d.studio.keys.set(keys::KeyId::Gemini, "k-test");
  };
  s.act = [](Driver& d) -> std::optional<std::string> {
    const std::string video = (d.film / "film.km.mp4").string();
    const json::Value moments = json::Value::array({300, 900, 1500});
    const commands::Answer plan = d.call(
        "combine_art_plan",
        {{"video", video}, {"atMs", moments}, {"title", "Film"}, {"subs", nullptr}, {"confirmedUsd", 0.05}});
    if (!plan.ok) return std::nullopt;
    const json::Value picked = json::parse(plan.json);
    json::Value chosen = json::Value::array();
    for (const json::Value& frame : picked["frames"]) chosen.push_back(moments[frame.get<std::size_t>()]);
    const commands::Answer art =
        d.call("combine_art", {{"video", video}, {"atMs", chosen}, {"kind", "thumbnail"}, {"confirmedUsd", 0.05}});
    if (!art.ok || !art.bytes) return std::nullopt;
    // The page sets the hook on the drawing and saves the cover with it.
    const commands::Answer saved =
        d.call("combine_save_cover", {{"dir", d.film.string()},
                                      {"name", "film.thumbnail.jpg"},
                                      {"jpeg", json::Value(*art.bytes)},
                                      {"drawn", {{"video", video}, {"atMs", chosen}, {"kind", "thumbnail"}}}});
    if (saved.ok) d.report()["answer"] = {{"plan", picked}, {"saved", json::parse(saved.json)}};
    return std::nullopt;
  };
  s.products = {"film.thumbnail.jpg"};
  return s;
}

// The Poster screen: a poster drawn from the film's artwork, and the picture
// the page made of it saved beside the artwork with the drawing it came from.
Scenario poster() {
  Scenario s;
  s.name = "poster-save";
  s.services = [](Services& services) {
    auto& image = services.make<fakes::ImageEditService>();
    services.env[kImageBase] = image.base();
    // One drawing is ever asked for: every edit asks the same.
    services.paid(image.server, [](const SeenRequest& r) -> std::optional<std::string> {
      if (r.method != "POST") return std::nullopt;
      return "a poster of art.png";
    });
  };
  s.prepare = [](const World& w) {
    film_record(w);
    if (!make_media({"-f", "lavfi", "-i", "testsrc=size=48x64", "-frames:v", "1", (w.film / "art.png").string()}))
      throw Error::message("ffmpeg could not make the artwork");
  };
  s.open = [](Driver& d) {
    d.studio.keys.set(keys::KeyId::OpenAi, "sk-test");
    // The table aims the drawing at the public service; here at the fake.
    d.studio.dispatcher.add("poster_draw", commands::Runs::Async,
                            [base = std::string(std::getenv(kImageBase))](App& app, const commands::Args& args) {
                              return commands::poster_draw(app, args, base);
                            });
  };
  s.act = [](Driver& d) -> std::optional<std::string> {
    const json::Value drawing = {{"image", (d.film / "art.png").string()},
                                 {"kind", "poster"},
                                 {"quality", "medium"},
                                 {"title", "Film"}};
    json::Value ask = drawing;
    ask["confirmedUsd"] = 0.1;
    const commands::Answer drawn = d.call("poster_draw", ask);
    if (!drawn.ok) return std::nullopt;
    // The page sets the title on the drawing, as a PNG, and saves it.
    const std::string png = base64::decode(json::parse(drawn.json)["png_b64"].get<std::string>()) + "Film";
    const commands::Answer saved =
        d.call("poster_save", {{"path", (d.film / "art poster.png").string()}, {"png", bytes_of(png)}, {"drawn", drawing}});
    if (saved.ok) d.report()["answer"] = json::parse(saved.json);
    return std::nullopt;
  };
  s.products = {"art poster.png"};
  return s;
}

}  // namespace

std::vector<Scenario> publish_rows() {
  std::vector<Scenario> rows;
  for (const bool listing : {false, true}) {
    Scenario series = publishing(listing);
    series.shards = 2;
    // The same writes in the same order: only what settles a lost answer differs.
    series.deep_only = listing;
    rows.push_back(series);
  }
  Scenario art = key_art();
  art.shards = 3;
  rows.push_back(art);
  rows.push_back(poster());
  return rows;
}

}  // namespace varnelle::testing::writes
