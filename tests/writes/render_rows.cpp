// The search's rows for rendering and downloads, through the command table as
// the screens call them: the render of a dubbed film (the export with its
// subtitles and the film's separated music, and the 2-minute sample), a
// cover saved from a frame, a level strip, episode cuts (a first cut, and a
// cut again over an earlier one), a split into chunks, and a download with
// the real yt-dlp from 127.0.0.1.
#include <cstdlib>
#include <string>

#include "base/digest.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "fakes/http_server.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/render_settings.hpp"
#include "support/temp_home.hpp"
#include "writes/rows.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

constexpr const char* kClipUrl = "VARNELLE_TEST_CLIP_URL";

// The film's record, as an import leaves it: its source and facts.
void film_record(const World& w, const std::string& source) {
  manifest::Film film{w.film, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.manifest.source = source;
  film.manifest.facts = ffmpeg::probe(w.film / source);
  film.save();
}

void made(bool ok, const std::string& what) {
  if (!ok) throw Error::message("ffmpeg could not make " + what);
}

// A film of one second (a small picture and a tone, a key frame every
// half second) with what the earlier steps left beside it: the Khmer cues
// and voice track (speaking from one line to the next, so no line runs on
// into a gap), and the music and effects split from its sound.
void dubbed_film(const World& w) {
  made(make_clip(w.film / "film.mp4", 64, 48, 1), "the film");
  made(make_tone(w.film / "film.km.wav", 1, 300), "the voice track");
  made(make_tone(w.film / "film.music.wav", 1, 520), "the music");
  write_text(w.film / "film.km.srt",
             "1\n00:00:00,100 --> 00:00:00,500\n[S1] \u1787\u17C6\u179A\u17B6\u1794\u179F\u17BD\u179A\n\n"
             "2\n00:00:00,500 --> 00:00:00,900\n[S2] \u17A2\u179A\u1782\u17BB\u178E\n\n");
  film_record(w, "film.mp4");
}

// A dubbed film of 130 seconds, as its export: small and cheap to cut
// (a key frame every second, a thin sound).
void exported_film(const World& w) {
  made(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=130", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=130", "-g", "5", "-pix_fmt", "yuv420p", "-b:a", "16k", "-shortest",
                   (w.film / "film.km.mp4").string()}),
       "the export");
  film_record(w, "film.km.mp4");
}

json::Value render_request(const Driver& d, const std::string& out, bool sample) {
  json::Value s = render_settings(d.film / "film.mp4", d.film / "film.km.wav", d.film / out);
  s["split_music"] = true;  // done before: its music lies beside the video
  if (sample) {
    s["sample_from"] = 0.0;
  } else {
    s["subs"] = {{"track", (d.film / "film.km.srt").string()}};
  }
  return s;
}

// A row of one render, as the Combine screen starts it.
Scenario render(const std::string& name, const std::string& out, bool sample) {
  Scenario s;
  s.name = name;
  s.prepare = dubbed_film;
  s.act = [out, sample](Driver& d) -> std::optional<std::string> {
    const json::Value ended = d.run("start_combine", {{"settings", render_request(d, out, sample)}});
    if (!ended.is_object()) return std::nullopt;
    return ended["id"].get<std::string>();
  };
  s.products = {out};
  s.varying = {"took_s"};
  return s;
}

// A cover made from a frame of the film, saved as its thumbnail.
std::optional<std::string> save_cover(Driver& d, std::uint64_t at_ms) {
  const commands::Answer frame = d.call(
      "combine_frame", {{"video", (d.film / "film.mp4").string()}, {"atMs", at_ms}, {"width", 160}, {"height", 90}});
  if (!frame.ok || !frame.bytes) return std::nullopt;
  d.call("combine_save_cover",
         {{"dir", d.film.string()}, {"name", "film.thumbnail.jpg"}, {"jpeg", json::Value(*frame.bytes)}});
  return std::nullopt;
}

// The film's covers as the screens find them: the digest of each.
json::Value covers(Driver& d) {
  json::Value seen = json::Value::object();
  for (const char* name : {"film.thumbnail.jpg", "film.banner.jpg"}) {
    std::error_code ec;
    if (fs::exists(d.film / name, ec)) seen[name] = digest::sha256_hex(read_text(d.film / name));
  }
  return seen;
}

// A cut of the export into episodes of `every_s` seconds.
void cut(Driver& d, std::uint32_t every_s) {
  const commands::Answer answer = d.call(
      "combine_episodes", {{"video", (d.film / "film.km.mp4").string()}, {"everyS", every_s}, {"title", "Film"}});
  if (answer.ok) d.report()["answer"] = json::parse(answer.json);
}

// The episodes the Publish screen finds for the film, with the digest of each.
json::Value episodes(Driver& d) {
  json::Value seen = json::Value::array();
  const json::Value found = d.ok("publish_found", {{"dir", d.film.string()}, {"stem", "film"}});
  for (const json::Value& path : found["episodes"])
    seen.push_back({{"name", fs::path(path.get<std::string>()).filename().string()},
                    {"sha256", digest::sha256_hex(read_text(path.get<std::string>()))}});
  return seen;
}

Scenario episode_cut(const std::string& name) {
  Scenario s;
  s.name = name;
  s.prepare = exported_film;
  s.act = [](Driver& d) -> std::optional<std::string> {
    cut(d, 90);
    return std::nullopt;
  };
  s.view = episodes;
  s.products = {"episodes/Film ep-01.mp4", "episodes/Film ep-02.mp4", "episodes/Film ep-03.mp4"};
  return s;
}

// A clip of half a second served on 127.0.0.1, as a video site serves a file.
struct Served {
  FakeServer server;
  std::string clip;
  Served() {
    const fs::path file = temp_dir("served") / "clip.mp4";
    made(make_video(file), "the served clip");
    clip = read_text(file);
    server.routes().Get("/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(clip, "video/mp4");
    });
    server.start();
  }
};

}  // namespace

std::vector<Scenario> render_rows() {
  std::vector<Scenario> rows;

  Scenario export_row = render("render", "film.km.mp4", false);
  export_row.shards = 6;
  rows.push_back(export_row);
  // The sample's writes are the export's: it is encoded, not copied.
  Scenario sample = render("render-sample", "film.km.sample.mp4", true);
  sample.deep_only = true;
  rows.push_back(sample);

  Scenario cover;
  cover.name = "cover-save";
  cover.prepare = dubbed_film;
  cover.ready = [](Driver& d) { save_cover(d, 200); };
  cover.act = [](Driver& d) { return save_cover(d, 700); };
  cover.view = covers;
  cover.products = {"film.thumbnail.jpg"};
  rows.push_back(cover);

  Scenario levels;
  levels.name = "combine-levels";
  levels.prepare = dubbed_film;
  levels.act = [](Driver& d) -> std::optional<std::string> {
    const commands::Answer answer = d.call("combine_levels", {{"path", (d.film / "film.mp4").string()}});
    if (answer.ok) d.report()["answer"] = json::parse(answer.json);
    return std::nullopt;
  };
  // Its cache is no product: one the disk refused is made at the next look.
  rows.push_back(levels);

  rows.push_back(episode_cut("episodes"));
  // Cut again, into fewer episodes: the earlier cut's third goes.
  Scenario again = episode_cut("episodes-again");
  again.ready = [](Driver& d) { cut(d, 60); };
  rows.push_back(again);

  Scenario split;
  split.name = "split";
  split.prepare = [](const World& w) {
    made(make_clip(w.film / "film.mp4", 64, 48, 3), "the film");
    film_record(w, "film.mp4");
  };
  split.act = [](Driver& d) -> std::optional<std::string> {
    // The Split screen's own folder for the chunks, beside the video.
    const json::Value settings = {
        {"video", (d.film / "film.mp4").string()}, {"minutes", 0.02}, {"out_dir", (d.film / "film chunks").string()}};
    const json::Value ended = d.run("start_split", {{"settings", settings}});
    if (!ended.is_object()) return std::nullopt;
    return ended["id"].get<std::string>();
  };
  split.start_over = false;
  split.listed = false;
  split.products = {"film chunks/film part-01.mp4", "film chunks/film part-02.mp4", "film chunks/film part-03.mp4",
                    "film chunks/film.chunks.json"};
  split.shards = 3;
  rows.push_back(split);

  Scenario download;
  download.name = "download";
  download.services = [](Services& services) {
    services.env[kClipUrl] = services.make<Served>().server.url("/clip.mp4");
  };
  // The download makes the film, named after the video's title.
  download.prepare = [](const World& w) { fs::remove_all(w.film); };
  download.act = [](Driver& d) -> std::optional<std::string> {
    // The facts download_info gives for the link, which the page sends back:
    // written here, so a case does not probe the link once more.
    const json::Value info = {{"url", std::getenv(kClipUrl)}, {"title", "Film"},     {"channel", nullptr},
                              {"duration_s", 0.5},            {"upload_date", nullptr}, {"license", nullptr},
                              {"language", nullptr},          {"thumbnail", nullptr}, {"captions", json::Value::array()},
                              {"choices", json::Value::array()}, {"entries", json::Value::array()}};
    const commands::Answer answer = d.call(
        "download_start", {{"req", {{"info", info}, {"quality", "720"}, {"audio_too", true}, {"captions", false},
                                    {"section", nullptr}, {"rights", true}}}});
    if (!answer.ok) return std::nullopt;
    const std::string id = json::parse(answer.json)[0]["id"];
    d.finish(id);
    return id;
  };
  download.start_over = false;  // the Download screen offers Resume and Retry
  download.products = {"film.mp4", "film.m4a", "film.info.json"};
  // When yt-dlp wrote the info file, and the browser it said it was.
  download.varying = {"epoch", "User-Agent"};
  download.shards = 6;
  rows.push_back(download);

  return rows;
}

}  // namespace varnelle::testing::writes
