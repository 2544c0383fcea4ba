#include "core/publish/key_art.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "core/combine/frames.hpp"
#include "core/engines/gemini.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/media/srt.hpp"
#include "core/publish/pictures.hpp"

namespace varnelle::key_art {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPriceKey = "gemini_art";

// Stills of the first `count` moments, one ffmpeg run after another; the
// first that fails ends the work before anything is sent.
gemini_art::Stills stills(const fs::path& video, const std::vector<std::uint64_t>& at_ms, std::size_t count,
                          std::uint32_t size) {
  gemini_art::Stills out;
  for (std::size_t i = 0; i < std::min(count, at_ms.size()); ++i) out.push_back(combine::still(video, at_ms[i], size));
  return out;
}

// The first 40 cue texts; a file that cannot be read gives none.
std::vector<std::string> dialogue(const std::optional<fs::path>& subs) {
  std::vector<std::string> lines;
  if (!subs) return lines;
  try {
    for (const srt::Cue& cue : srt::read_file(*subs)) {
      if (lines.size() == 40) break;
      lines.push_back(cue.text);
    }
  } catch (const Error&) {
    // The question is asked without dialogue: it only helps Gemini with the story.
  }
  return lines;
}

}  // namespace

void read_record(const json::Reader& r, DrawRequest& out) {
  r.expect_object("struct Drawing");
  out.video = r.get<fs::path>("video");
  out.at_ms = r.get<std::vector<std::uint64_t>>("atMs");
  out.kind = r.get<gemini_art::Kind>("kind");
}

std::optional<cost::Estimate> quote(const Settings& settings) { return cost::estimate(settings, kPriceKey, 1); }

void may_spend(const Settings& settings, keys::KeyStore& keys, bool confirmed) {
  cost::check_picture(settings, keys, keys::KeyId::Gemini, "Add your Gemini key first, in Settings.", kPriceKey,
                      confirmed);
}

gemini_art::Plan plan(App& app, const PlanRequest& request, const std::string& base, std::stop_token stop,
                      std::stop_token quit) {
  const Settings settings = varnelle::settings(app);
  may_spend(settings, app.keys, request.confirmed_usd.has_value());
  const gemini_art::Stills shown = stills(request.video, request.at_ms, 12, 512);
  const json::Value question = gemini_art::plan_question(request.title, dialogue(request.subs), shown);
  const paid::Shelf shelf = pictures::shelf_for(app, request.video);
  const std::string name =
      "plan-" + paid::key_of(json::Value{{"model", settings.gemini_model}, {"question", question}}) + ".json";
  std::optional<std::string> reply = shelf.find(name);
  if (!reply) {
    if (stop.stop_requested()) throw Error::paused();
    // Asked, it is paid for: from here only the app's close ends the wait, and the next ask gets it.
    reply = gemini::generate(settings.gemini_model, question,
                             {shelf, name, {"the key-art frame choice", {}, engines::Told::ByAnswer}}, std::move(quit),
                             app.keys, base, engines::kAnswerLimits);
  }
  return shelf.read_or_forget(
      name, *reply, [&](const std::string& r) { return gemini_art::plan_answer(gemini::text(r), shown.size()); });
}

namespace {

// A drawing's kept answers: its final reply, and the first reply that names
// its interaction while Gemini still draws; and what the user calls it.
struct Drawing {
  paid::Shelf shelf;
  std::string done;
  std::string begun;
  std::string what;
};

Drawing drawing(App& app, const fs::path& video, gemini_art::Kind kind, const gemini_art::Stills& shown) {
  const std::string key = paid::key_of(gemini_art::body(kind, shown));
  return {pictures::shelf_for(app, video), "art-" + key + ".json", "art-" + key + "-begun.json",
          kind == gemini_art::Kind::Banner ? "the key-art banner" : "the key-art thumbnail"};
}

// Forgets both answers of a drawing.
void forget(const Drawing& kept) {
  kept.shelf.forget(kept.done);
  kept.shelf.forget(kept.begun);
}

// The final reply of the drawing: kept, or waited for on the interaction kept
// as begun, or on one begun now. `stop` ends it only before anything is asked.
json::Value final_reply(App& app, const Drawing& kept, gemini_art::Kind kind, const gemini_art::Stills& shown,
                        const engines::Sleeper& sleep, std::stop_token stop, std::stop_token quit) {
  if (std::optional<std::string> done = kept.shelf.find(kept.done)) return json::parse(*done);
  if (stop.stop_requested()) throw Error::paused();
  const engines::Endpoint at = gemini_stt::endpoint(app.keys);
  std::optional<json::Value> latest;
  if (std::optional<std::string> begun = kept.shelf.find(kept.begun)) {
    latest = json::parse(*begun);
    if (!gemini_art::still_known(*latest, at, quit)) {
      kept.shelf.forget(kept.begun);  // Gemini no longer has it: worthless
      latest.reset();
    }
  }
  if (!latest) {
    latest = gemini_art::begin(kind, shown, at, {kept.shelf, kept.begun, {kept.what, {kept.done}, engines::Told::ByAnswer}},
                               quit);
  }
  json::Value reply = gemini_art::finish(std::move(*latest), at, quit, sleep);
  kept.shelf.keep_or_tell(kept.done, json::compact(reply), kept.what);
  // The final reply records what the first did; that one goes once this one is written.
  kept.shelf.forget(kept.begun);
  return reply;
}

}  // namespace

std::string draw(App& app, const DrawRequest& request, const engines::Sleeper& sleep, std::stop_token stop,
                 std::stop_token quit) {
  may_spend(varnelle::settings(app), app.keys, request.confirmed_usd.has_value());
  if (request.at_ms.empty()) throw Error::message("Pick a moment with the character in it first.");
  const gemini_art::Stills shown = stills(request.video, request.at_ms, 3, 1024);
  const Drawing kept = drawing(app, request.video, request.kind, shown);
  const json::Value reply = final_reply(app, kept, request.kind, shown, sleep, std::move(stop), std::move(quit));
  try {
    return gemini_art::picture(reply);
  } catch (const Error&) {
    forget(kept);  // no picture in it: worthless, and the next press asks again
    throw;
  }
}

void spend(App& app, const DrawRequest& drawn) {
  if (drawn.at_ms.empty()) return;
  gemini_art::Stills shown;
  try {
    shown = stills(drawn.video, drawn.at_ms, 3, 1024);
  } catch (const Error&) {
    return;  // the video is gone: no request can ask for its drawing again
  }
  forget(drawing(app, drawn.video, drawn.kind, shown));
}

}  // namespace varnelle::key_art
