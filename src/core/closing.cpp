#include "core/closing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/error.hpp"
#include "core/library/manifest.hpp"
#include "core/paid.hpp"

namespace varnelle::closing {
namespace fs = std::filesystem;

namespace {

// The film folder an answer lies in: the one whose ".work" holds it; none
// for a shelf of the studio's own.
std::optional<fs::path> film_of(const fs::path& file) {
  fs::path folder;
  std::optional<fs::path> film;
  for (const fs::path& part : file.parent_path()) {
    if (part == ".work") film = folder;
    folder /= part;
  }
  return film;
}

std::string title_of(const fs::path& film) {
  try {
    const std::string title = manifest::Film::open(film).manifest.title;
    if (!title.empty()) return title;
  } catch (const Error&) {
    // A film whose manifest cannot be read is named by its folder, which its title named.
  }
  return film.filename().string();
}

// What an answer is, in its keeper's words, else by the name it is kept under.
std::string what_of(const paid::Held& held) {
  if (!held.what.empty()) return held.what;
  return fmt::format("an answer kept as {}", held.file.filename().string());
}

}  // namespace

std::vector<Held> write_held() {
  std::vector<Held> named;
  std::map<fs::path, std::string> titles;
  for (const paid::Held& held : paid::write_held()) {
    const std::string id = fmt::format("{}#{}", held.file.string(), held.serial);
    const std::optional<fs::path> film = film_of(held.file);
    if (!film) {
      named.push_back({id, what_of(held)});
      continue;
    }
    auto title = titles.find(*film);
    if (title == titles.end()) title = titles.emplace(*film, title_of(*film)).first;
    named.push_back({id, fmt::format("{}: {}", title->second, what_of(held))});
  }
  return named;
}

std::vector<std::string> words_of(const std::vector<Held>& held) {
  std::vector<std::string> words;
  for (const Held& h : held) words.push_back(h.words);
  return words;
}

std::vector<Held> held_after_waits(jobs::Running& running, const std::vector<Held>& told,
                                   const std::function<std::vector<Held>()>& held) {
  running.close();
  std::vector<Held> now = held();
  const bool untold = std::any_of(now.begin(), now.end(), [&](const Held& h) {
    return std::none_of(told.begin(), told.end(), [&](const Held& t) { return t.id == h.id; });
  });
  if (!untold) now.clear();
  return now;
}

}  // namespace varnelle::closing
