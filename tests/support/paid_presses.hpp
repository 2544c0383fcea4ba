// Test support: the page's paid presses that are no job (Make poster, key
// art's frame choice and drawing, Ask Gemini who is male or female), as the
// page sends them, with the stand-ins that bill them on 127.0.0.1. A film
// folder holds what each press reads: an artwork, a film, and two speakers'
// lines. Each press has a few requests of its own (another title, other
// moments, other lines), and words its lost answer is told in.
// Not thread-safe: one test's thread presses, the stand-ins count.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "commands/key_art.hpp"
#include "commands/poster.hpp"
#include "core/engines/gemini.hpp"
#include "fakes/gemini_art_service.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/image_edit_service.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/two_voices.hpp"

namespace varnelle::testing {

enum class Press { Poster, FrameChoice, Drawing, SexGuess };
inline constexpr Press kPresses[] = {Press::Poster, Press::FrameChoice, Press::Drawing, Press::SexGuess};

inline const char* name_of(Press press) {
  switch (press) {
    case Press::Poster: return "Make poster";
    case Press::FrameChoice: return "Design with Gemini (its frame choice)";
    case Press::Drawing: return "Design with Gemini (its drawing)";
    case Press::SexGuess: return "Ask Gemini who is male or female";
  }
  return "";
}

// How the loss of the press's answer names it.
inline std::string what_of(Press press) {
  switch (press) {
    case Press::Poster: return "the poster drawn from art.png";
    case Press::FrameChoice: return "the key-art frame choice";
    case Press::Drawing: return "the key-art thumbnail";
    case Press::SexGuess: return "Gemini's guess of the speakers' sex";
  }
  return "";
}

// For a test's name in gtest's report.
inline void PrintTo(Press press, std::ostream* out) { *out << name_of(press); }

inline const char* command_of(Press press) {
  switch (press) {
    case Press::Poster: return "poster_draw";
    case Press::FrameChoice: return "combine_art_plan";
    case Press::Drawing: return "combine_art";
    case Press::SexGuess: return "voice_guess_sex";
  }
  return "";
}

// A film folder `dir` holding what every press reads, the sex guess's lines
// as its request 0 times them.
inline bool make_press_film(const std::filesystem::path& dir) {
  return make_two_voices(dir) &&
         make_media({"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", (dir / "art.png").string()}) &&
         make_video(dir / "film.mp4", 2);
}

// The press's arguments for its request `request` (0, 1, 2…) in the film
// folder `film`, as the page sends them, confirmed. The sex guess hears the
// lines as the subtitles time them: use() rewrites them for its request.
inline json::Value args_of(Press press, const std::filesystem::path& film, int request = 0) {
  const std::string title = "Film " + std::to_string(request + 1);
  const std::string video = (film / "film.mp4").string();
  const std::uint64_t at = 100 * static_cast<std::uint64_t>(request);
  switch (press) {
    case Press::Poster:
      return {{"image", (film / "art.png").string()}, {"kind", "poster"}, {"quality", "medium"}, {"title", title},
              {"confirmedUsd", 0.1}};
    case Press::FrameChoice:
      return {{"video", video}, {"atMs", {at, 600, 1200}}, {"title", title}, {"subs", nullptr}, {"confirmedUsd", 0.1}};
    case Press::Drawing:
      return {{"video", video}, {"atMs", {at, 600, 1200}}, {"kind", "thumbnail"}, {"confirmedUsd", 0.1}};
    case Press::SexGuess:
      return {{"dir", film.string()}, {"with", "gemini"}, {"confirmedUsd", 0.01}};
  }
  return {};
}

// Makes the film's files ask the press's request `request`: for the sex
// guess, its first line ends a tenth of a second earlier a request.
inline void use(Press press, const std::filesystem::path& film, int request) {
  if (press != Press::SexGuess) return;
  write_text(film / "film.km.srt", "1\n00:00:00,500 --> 00:00:04," + std::to_string(request) +
                                       "00\n[S1] low\n\n2\n00:00:05,500 --> 00:00:09,000\n[S2] high\n");
}

// Where the press keeps its paid answers in the film folder `film`.
inline std::filesystem::path shelf_of(Press press, const std::filesystem::path& film) {
  return press == Press::SexGuess ? film / ".work" / "sex" : film / ".work" / "paid" / "pictures";
}

// The stand-ins of every press, while they live: the commands a studio's
// table aims at the public services go to them once aim() is called.
struct PressServices {
  fakes::ImageEditService image;
  fakes::GeminiArtService art;
  fakes::GeminiSttService listener;

  PressServices() {
    listener.content = R"({"speakers":[{"tag":"S1","gender":"male"},{"tag":"S2","gender":"female"}]})";
    gemini::set_base_for_tests(listener.server.url("/v1beta"));
  }
  ~PressServices() { gemini::set_base_for_tests(std::nullopt); }

  // Aims the studio's `table` at the stand-ins.
  void aim(commands::Dispatcher& table) const {
    table.add("poster_draw", commands::Runs::Async, [base = image.base()](App& app, const commands::Args& args) {
      return commands::poster_draw(app, args, base);
    });
    table.add("combine_art_plan", commands::Runs::Async,
              [base = art.content_base()](App& app, const commands::Args& args) {
                return commands::combine_art_plan(app, args, base);
              });
  }
  // Before `press`: a drawing begins at the interactions' address, the sex
  // guess uploads to the listener's, and both are found by one variable.
  void before(Press press) const {
    ::setenv("VARNELLE_GEMINI_STT_URL", (press == Press::Drawing ? art.server : listener.server).url().c_str(), 1);
  }
  // The requests of `press` the stand-in billed: carried out, whether their answer came or not.
  int billed(Press press) const {
    switch (press) {
      case Press::Poster: return image.drawn;
      case Press::FrameChoice: return art.questions;
      case Press::Drawing: return art.begun;
      case Press::SexGuess: return listener.contents;
    }
    return 0;
  }
  // The next billed request of `press` is carried out, and its answer then lost as `fate`.
  void lose(Press press, Fate fate) {
    if (press == Press::Poster) image.lose(fate);
    if (press == Press::FrameChoice) art.lose(fakes::GeminiArtService::kQuestions, fate);
    if (press == Press::Drawing) art.lose(fakes::GeminiArtService::kDrawings, fate);
    if (press == Press::SexGuess) listener.lose_content(fate);
  }
  // Every answer goes out whole again.
  void answer_all() {
    image.server.clear_failures();
    art.server.clear_failures();
    listener.server.clear_failures();
  }
  // Runs `work` in the stand-in while it works on each billed request (none: nothing).
  void while_working(const std::function<void()>& work) {
    const std::function<void()> run = work ? work : [] {};
    image.on_edit = run;
    art.on_question = art.on_begin = work;
    listener.on_content = run;
  }
};

}  // namespace varnelle::testing
