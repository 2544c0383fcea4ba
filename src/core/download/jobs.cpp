#include "core/download/jobs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/library/library.hpp"

namespace varnelle::download {
namespace fs = std::filesystem;
using jobs::Job;
using jobs::JobState;

namespace {

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name in a folder holds at most 255 bytes. A film's folder name, also
// its title, leaves room for the " <n>" that tells films of one title apart
// (a space and up to 20 digits), which covers the " ep-01.mp4" of an episode
// cut named after the title too. A stem leaves room for the longest ending put behind it: the
// studio's own are under 30 bytes (".km.voice-timing.json",
// ".source-thumbnail.jpg", a history copy's ".km.srt.<seconds>"), and
// yt-dlp's temporary names add a format id, ".part" and a fragment number
// ("<stem>.f137.mp4.part-Frag12"), or ".info.json." and a random tail.
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kFolderBytes = kNameBytes - 21;
constexpr std::size_t kStemBytes = kNameBytes - 100;

// The scratch folders in the library's ".work" that new films are made in.
constexpr std::string_view kMaking = "film-";
// How often a free name may be taken by another film before the making gives up.
constexpr int kFolderTries = 100;

// The folder name: the title's first 80 characters, characters that cannot
// stand in a name as spaces, no white space or full stops in front, and
// runs of white space as one space; then cut to its byte limit at a
// character, with no white space left at the end.
std::string folder_name(const std::string& title) {
  std::string cut;
  std::size_t i = 0;
  for (int n = 0; n < 80 && i < title.size(); ++n) {
    const std::size_t at = i;
    const char32_t c = utf8::next(title, i);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    if (control || reserved)
      cut += ' ';
    else
      cut.append(title, at, i - at);
  }
  std::size_t start = 0;
  while (start < cut.size()) {
    std::size_t k = start;
    const char32_t c = utf8::next(cut, k);
    if (c != '.' && !utf8::is_space(c)) break;
    start = k;
  }
  std::string name;
  bool gap = false;
  for (std::size_t k = start; k < cut.size();) {
    const std::size_t at = k;
    if (utf8::is_space(utf8::next(cut, k))) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += ' ';
    gap = false;
    name.append(cut, at, k - at);
  }
  return std::string(utf8::trim_end(utf8::cut_to_bytes(name, kFolderBytes)));
}

// The slug of the whole title, cut to 60 characters and to its byte limit at
// a character, without a "-" at its end.
std::string stem_of(const std::string& title) {
  const std::string slug = manifest::slug(title);
  std::size_t i = 0;
  for (int n = 0; n < 60 && i < slug.size(); ++n) utf8::next(slug, i);
  std::string stem(utf8::cut_to_bytes(std::string_view(slug).substr(0, i), kStemBytes));
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return stem;
}

json::Value settings_value(const Settings& settings) {
  json::Value value;
  to_json(value, settings);
  return value;
}

// The videos of a request: a playlist's entries, or the one the facts name.
std::vector<Settings> settings_of(const ytdlp::Info& info, const Choices& choices) {
  std::vector<Settings> out;
  if (info.entries.empty()) {
    out.push_back({info.url, info.title, info.duration_s, choices});
    return out;
  }
  for (const auto& e : info.entries) out.push_back({e.url, e.title, e.duration_s, choices});
  return out;
}

}  // namespace

bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string job_id(const Settings& s) {
  const Choices& c = s.choices;
  const std::string text = fmt::format("{}|{}|{}|{}|{}", s.url, quality_text(c.quality), c.audio_too, c.captions,
                                       section_text(c.section));
  return "download-" + digest::sha256_hex(text).substr(0, 12);
}

Error rights_refused() {
  return Error::message(fmt::format("Tick \u201C{}\u201D first. Nothing was downloaded.",
                                    "I own this video or have permission to reuse it"));
}

manifest::Film new_film(const fs::path& library, const std::string& title,
                        const std::function<void(const fs::path& dir)>& fill) {
  std::string name = folder_name(title);
  const fs::path making = library / ".work";
  std::error_code ec;
  fs::create_directories(making, ec);
  if (ec) throw Error::io(ec);
  if (name.empty()) name = "Video";
  // Films whose making a crash cut short go; those being made stay.
  remove_abandoned(making, [](std::string_view entry) { return ScratchFolder::named(entry, kMaking); });

  // Made whole in a folder no listing takes for a film, then put in place
  // with one rename: a film never stands in the library without its
  // film.json, or without what `fill` puts in it.
  const ScratchFolder scratch(making / kMaking);
  manifest::Film film;
  film.dir = scratch.path;
  film.manifest.version = 1;
  film.manifest.title = name;
  film.manifest.stem = stem_of(title);
  film.manifest.created_at = now();
  film.save();
  if (fill) fill(scratch.path);
  // Another film may take the free name meanwhile: the next one is taken then.
  for (int tries = 1;; ++tries) {
    film.dir = manifest::unique_dir(library, name);
    if (rename_if_free(scratch.path, film.dir)) return film;
    if (tries == kFolderTries) throw Error::os_error(EEXIST);
  }
}

Job Video::build() const { return Job::resume_or_new(dir, id, Tool::Download, {}, settings, 1); }

std::vector<Video> videos(const fs::path& library, const ytdlp::Info& info, const Choices& choices) {
  if (!choices.rights) throw rights_refused();
  if (choices.section) {
    if (!info.entries.empty())
      throw Error::message("Only part of the video works for one video, not a whole playlist.");
    const Section& s = *choices.section;
    if (!(s.from_s >= 0 && s.to_s > s.from_s))
      throw Error::message("The part to download must end after it starts.");
  }
  const std::vector<Settings> list = settings_of(info, choices);
  // Read once: folders made below are not looked at again.
  const std::vector<manifest::Film> films = manifest::list_films(library);

  std::vector<Video> out;
  for (const Settings& video : list) {
    ytdlp::check_link(video.url);
    Video found{{}, job_id(video), settings_value(video), std::nullopt};
    for (const auto& film : films) {
      if (present(Job::path(film.dir, found.id))) {
        found.dir = film.dir;
        break;
      }
    }
    if (found.dir.empty()) {
      // The new film appears with its queued job: a start cut short never
      // leaves a film that no download fills, and the next finds the job.
      const auto queue = [&](const fs::path& dir) { Video{dir, found.id, found.settings, {}}.build(); };
      found.dir = new_film(library, video.title, queue).dir;
    } else {
      Job saved = Job::load(Job::path(found.dir, found.id));
      if (saved.state == JobState::Done && saved.output && is_file(*saved.output)) found.done = std::move(saved);
    }
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace varnelle::download
