// The poster commands: the price, the gate before anything is sent, the
// reference picture as the service receives it (real ffmpeg and ffprobe),
// and saving a finished picture.
#include "commands/poster.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.hpp"
#include "core/media/probe.hpp"
#include "core/paid.hpp"
#include "fakes/image_edit_service.hpp"
#include "support/refused_answers.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::poster_test {
namespace {
namespace fs = std::filesystem;
using testing::write_text;
using Service = fakes::ImageEditService;

// The studio with a no-ask limit, and an OpenAI key when asked.
struct Studio : testing::Studio {
  explicit Studio(double dont_ask_under, bool with_key = true) {
    Settings s = Settings::defaults();
    s.dont_ask_under_usd = dont_ask_under;
    s.save(shell.config_dir());
    if (with_key) keys.set(keys::KeyId::OpenAi, "sk-test");
    // No drawing kept, or held in memory, by an earlier test of this process.
    paid::Shelf(shell.config_dir() / "paid" / "pictures").clear();
    fs::remove_all(shell.config_dir() / "paid");
  }
  // poster_draw aimed at `base`: the reply as the page reads it, or the error.
  std::string draw(const std::string& base, json::Value args) {
    // Runs the body directly instead of dispatching by name, because the service's address is an
    // argument of the function and not of the command.
    const Answer a = run_body(app, [&](App& app, const Args& a) { return poster_draw(app, a, base); },
                              Args("poster_draw", std::move(args)));
    // An error is itself a JSON string. It is unwrapped and given a prefix, so one text comparison
    // tells success from failure.
    return a.ok ? a.json : "error: " + json::parse(a.json).get<std::string>();
  }
};


// Draws one frame of ffmpeg's test pattern; the extension of the name decides the format. The
// default folder is evaluated anew on each call that leaves it out.
fs::path picture(const std::string& name, int width, int height, const fs::path& dir = testing::temp_dir("art")) {
  const fs::path path = dir / name;
  EXPECT_TRUE(testing::make_media({"-f", "lavfi", "-i",
                                   "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
                                   "1", path.string()}));
  return path;
}

// A null confirmed amount stands for a press that the user has not confirmed.
json::Value draw_args(const fs::path& image, json::Value confirmed = nullptr, const std::string& title = "Film") {
  return {{"image", image.string()}, {"kind", "poster"}, {"quality", "high"}, {"title", title},
          {"confirmedUsd", confirmed}};
}

TEST(PosterDraw, TheGateComesBeforeAnythingIsSent) {
  Service service;
  const fs::path art = picture("art.png", 64, 48);
  const std::string confirm = "error: Confirm the estimated cost before starting.";
  const std::string drawn = R"({"png_b64":"iVBORw==","usd":0.03})";
  struct Case { const char* name; double limit; bool key; json::Value confirmed; std::string reply; };
  // One high quality picture is estimated at 0.21. A limit of 0.21 still asks, because the
  // estimate must be below it; a limit of 1 lets it through. A confirmed 0.01 passes too, so the
  // amount is not held against the estimate. The missing key is reported first, whatever was
  // confirmed.
  const Case cases[] = {
      {"no key beats no confirmation", 0, false, nullptr, "error: Add your OpenAI key first, in Settings."},
      {"no key with a confirmed amount", 0, false, 0.21, "error: Add your OpenAI key first, in Settings."},
      {"the limit is strict", 0.21, true, nullptr, confirm},
      {"no limit asks", 0, true, nullptr, confirm},
      {"under the limit draws", 1, true, nullptr, drawn},
      {"any confirmed amount draws", 0, true, 0.01, drawn},
  };
  // The service is shared by all cases, so its request count adds up: it stays 0 through the four
  // refusals and ends at 2.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    Studio studio(c.limit, c.key);
    // A title of its own: the same drawing is given back, not drawn again.
    EXPECT_EQ(studio.draw(service.base(), draw_args(art, c.confirmed, c.name)), c.reply) << c.name;
    if (c.reply == drawn) ++sent;
    EXPECT_EQ(service.server.requests().size(), sent) << c.name;
  }
}

TEST(PosterDraw, TheReferenceIsAtMost2048OnEachSide) {
  Service service;
  Studio studio(1);
  struct Case { fs::path art; std::uint32_t width, height; };
  // The longer side is brought to 2048 and the other follows: 2048 / 4000 = 0.512, and 3000 x
  // 0.512 = 1536. A picture already within the limit keeps its size and is not enlarged.
  const Case cases[] = {{picture("wide.png", 4000, 3000), 2048, 1536}, {picture("small.jpg", 800, 600), 800, 600}};
  for (const auto& c : cases) {
    // A reply that begins with a brace is a success, since errors begin with "error: ". It has to
    // be an ASSERT: without a request, references.back() below would read from an empty list.
    ASSERT_EQ(studio.draw(service.base(), draw_args(c.art)).rfind("{", 0), 0u) << c.art;
    const fs::path sent = testing::temp_dir("sent") / "reference.jpg";
    write_atomic(sent, service.references.back());
    const ffmpeg::MediaFacts facts = ffmpeg::probe(sent);
    EXPECT_EQ(facts.width, c.width) << c.art;
    EXPECT_EQ(facts.height, c.height) << c.art;
  }

  const fs::path text = testing::temp_dir("art") / "notes.txt";
  write_text(text, "not a picture");
  EXPECT_EQ(studio.draw(service.base(), draw_args(text)), "error: " + text.string() + " could not be read as a picture.");
  // Still the two requests from the pictures above: the text file was refused before anything was
  // sent.
  EXPECT_EQ(service.server.requests().size(), 2u);
}

TEST(PosterDraw, ADrawingIsGivenBackUntilAPictureMadeFromItIsSaved) {
  Service service;
  Studio studio(1);
  const fs::path film = testing::temp_dir("Film");
  // The folder with film.json gets the drawing on a shelf of its own under .work, while loose.png
  // further down, outside such a folder, uses the shelf in the config folder.
  write_text(film / "film.json", "{}");
  const fs::path art = picture("art.png", 64, 48, film);
  const std::string drawn = R"({"png_b64":"iVBORw==","usd":0.03})";
  const auto sent = [&] { return service.server.requests().size(); };
  const fs::path saved = testing::temp_dir("saved") / "Film poster art.png";
  const json::Value png = json::Value::array({0x89, 0x50, 0x4E, 0x47, 0x0D});
  // The "drawn" argument names the request whose drawing the saved picture was made from; null
  // names none.
  const auto save = [&](json::Value from) {
    studio.ok("poster_save", {{"path", saved.string()}, {"png", png}, {"drawn", std::move(from)}});
  };
  // The same fields as draw_args without the confirmed amount. These identify the drawing, so a
  // change in one of them, such as the kind, means another drawing.
  const json::Value request = {{"image", art.string()}, {"kind", "poster"}, {"quality", "high"}, {"title", "Film"}};

  EXPECT_EQ(studio.draw(service.base(), draw_args(art)), drawn);
  EXPECT_EQ(studio.draw(service.base(), draw_args(art)), drawn) << "lost before it was saved: given back";
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(film / ".work" / "paid" / "pictures"), fs::directory_iterator()), 1)
      << "kept on the film's own shelf";

  // Neither a save that names no drawing nor one that names a banner may spend the poster's
  // drawing.
  save(nullptr);
  json::Value banner = request;
  banner["kind"] = "banner";
  save(banner);
  studio.draw(service.base(), draw_args(art));
  EXPECT_EQ(sent(), 1u) << "no save of a picture made from this drawing yet";
  save(request);
  studio.draw(service.base(), draw_args(art));
  EXPECT_EQ(sent(), 2u) << "saved, so spent: drawn anew";

  // A reply without a picture is worth nothing: the next press asks again.
  service.reply = R"({"data":[]})";
  for (int press = 0; press < 2; ++press)
    EXPECT_EQ(studio.draw(service.base(), draw_args(art, nullptr, "Other")),
              "error: OpenAI answered without a picture. Try again.");
  // Two requests so far plus one for each of the two presses. The title "Other" keeps them from
  // being answered with the kept "Film" drawing.
  EXPECT_EQ(sent(), 4u);

  // A disk that takes the call's note but refuses the drawing: it is held,
  // the user is told, and asking again gives it back.
  service.reply = R"({"data":[{"b64_json":"iVBORw=="}],"usage":{"output_tokens":1000}})";
  const fs::path loose = picture("loose.png", 64, 48);
  const fs::path shelf = studio.shell.config_dir() / "paid" / "pictures";
  // The hook runs while the service handles the request, when the note is already written but the
  // drawing is not yet kept. Refusing any earlier would block the note as well.
  service.on_edit = [&] { testing::refuse_noted_answers(shelf); };
  const std::string told = studio.draw(service.base(), draw_args(loose));
  service.on_edit = [] {};
  EXPECT_TRUE(told.starts_with("error: The poster drawn from loose.png could not be saved (") &&
              told.ends_with("). It is held until it can be saved, so asking again pays nothing: free some space and "
                             "ask again before quitting the studio."))
      << told;
  // The shelf still refuses at this point, so the drawing can only come from memory. That is why
  // make_room waits until after the count.
  EXPECT_EQ(studio.draw(service.base(), draw_args(loose)), drawn);
  EXPECT_EQ(sent(), 5u) << "held in memory";
  testing::make_room(shelf);
}

TEST(PosterSave, WritesOnlyAPngWhereItBelongs) {
  testing::Studio studio;
  const fs::path dir = testing::temp_dir("save");
  // The first five bytes of the PNG signature, which is enough for the command to accept them as a
  // PNG.
  const json::Value png = json::Value::array({0x89, 0x50, 0x4E, 0x47, 0x0D});
  const json::Value jpeg = json::Value::array({0xFF, 0xD8, 0xFF, 0xE0});
  struct Case { const char* name; fs::path path; json::Value bytes; };
  // Each case breaks a single rule: the first four pair good bytes with a bad path, the last two a
  // good path with bad bytes.
  const Case cases[] = {
      {"upper-case extension", dir / "Film poster.PNG", png},
      {"a hidden name", dir / ".poster.png", png},
      {"a folder that is not there", dir / "gone" / "poster.png", png},
      {"a relative name", "poster.png", png},
      {"JPEG bytes", dir / "poster.png", jpeg},
      {"too short", dir / "poster.png", json::Value::array({0x89, 0x50, 0x4E})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(studio.error("poster_save", {{"path", c.path.string()}, {"png", c.bytes}}),
              "That picture can not be saved here.")
        << c.name;
  }
  // Shows that no refused save left a partial file or created the "gone" folder. The relative name
  // would land elsewhere, so this does not cover it.
  EXPECT_TRUE(fs::is_empty(dir));

  const fs::path target = dir / "Film poster.png";
  // A file already at the target is replaced, and the command answers with the path it wrote.
  write_text(target, "old");
  EXPECT_EQ(studio.ok("poster_save", {{"path", target.string()}, {"png", png}}), target.string());
  EXPECT_EQ(read_bytes(target), "\x89PNG\x0D");
}

TEST(PosterQuote, PricesThePictures) {
  Studio studio(0);
  const json::Value high = studio.ok("poster_quote", {{"quality", "high"}, {"pictures", 2}});
  // Two high quality pictures at 0.21 each make 0.42, the same unit price that the gate compares
  // with the limit.
  EXPECT_DOUBLE_EQ(high["usd"].get<double>(), 0.42);
  EXPECT_EQ(high["rate"]["engine"], "openai_image_high");
  EXPECT_EQ(studio.ok("poster_quote", {{"quality", "medium"}, {"pictures", 1}})["usd"], 0.07);
  // A quality without a price is refused while the arguments are read, instead of being quoted at
  // some default.
  EXPECT_NE(studio.error("poster_quote", {{"quality", "low"}, {"pictures", 1}}).find("unknown variant `low`"),
            std::string::npos);
}

}  // namespace
}  // namespace varnelle::commands::poster_test
