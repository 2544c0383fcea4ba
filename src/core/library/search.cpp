#include "core/library/search.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/library/library.hpp"
#include "core/media/srt.hpp"

namespace varnelle::manifest {
namespace fs = std::filesystem;

namespace {

bool holds_all(std::string_view lowered, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return lowered.find(w) != std::string_view::npos; });
}

bool matches(std::string_view text, const std::vector<std::string>& words) {
  return holds_all(unicode::lower(text), words);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `text` with only its ASCII capitals lowered, eight bytes at a time.
std::string lower_ascii_letters(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x80 * kOnes;
  std::string out(text);
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, out.data() + i, 8);
    const std::uint64_t low7 = x & ~kHigh;
    // A byte's high bit after each sum: it is 'A' or past, it is past 'Z'.
    const std::uint64_t capital = (low7 + (0x80 - 'A') * kOnes) & ~(low7 + (0x80 - 'Z' - 1) * kOnes) & ~x & kHigh;
    x |= capital >> 2;  // 0x80 >> 2 is the 0x20 between a capital and its small letter
    std::memcpy(out.data() + i, &x, 8);
  }
  for (; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
  return out;
}

// Whether a cue of this file could match, judged on the whole file at once,
// which is far cheaper than parsing it. Sound because a word holds no white
// space, the cue reader keeps every run of other characters of a cue's text
// as the file has it, and lowering depends on context only for capital sigma:
// words with a sigma are left to the cue test.
bool may_match(std::string_view text, const std::vector<std::string>& words) {
  const std::string lowered = unicode::lower(text);
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
    const bool has_sigma = w.find("\xCF\x83") != std::string::npos || w.find("\xCF\x82") != std::string::npos;
    return has_sigma || lowered.find(w) != std::string::npos;
  });
}

// The same for words of ASCII alone, judged on the file's bytes before they
// are checked as UTF-8. Lowering maps ASCII letters as ASCII does and every
// other character outside ASCII, but for U+0130 and U+212A (whose lower forms
// hold "i" and "k"); reading invalid bytes as U+FFFD keeps every ASCII byte.
// So a file without those two holds such a word, lowered, exactly where its
// ASCII letters, lowered, spell it.
bool may_match_ascii(std::string_view bytes, const std::vector<std::string>& words) {
  if (bytes.find("\xC4\xB0") != std::string_view::npos || bytes.find("\xE2\x84\xAA") != std::string_view::npos)
    return may_match(bytes, words);
  return holds_all(lower_ascii_letters(bytes), words);
}

// The names of the folder's ".srt" entries (exact, case-sensitive), in byte order.
std::vector<std::string> subtitle_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::path& entry : list_folder_or_empty(dir)) {
    std::string name = entry.filename().string();
    if (name.ends_with(".srt") && utf8::valid(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every matching cue of the film's subtitle files, file by file, cue by cue.
std::vector<Hit> film_cue_hits(const Film& film, const std::vector<std::string>& words) {
  const bool ascii_words = std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_ascii(w); });
  std::vector<Hit> hits;
  for (const std::string& name : subtitle_names(film.dir)) {
    std::string bytes;
    try {
      bytes = read_bytes(film.dir / name);
    } catch (const Error&) {
      continue;  // unreadable: no cue hits from it
    }
    if (ascii_words && srt::read_as_utf8(bytes) && !may_match_ascii(bytes, words)) continue;
    const std::string text = srt::decode(std::move(bytes));
    if (!ascii_words && !may_match(text, words)) continue;
    for (srt::Cue& cue : srt::parse(text))
      if (matches(cue.text, words))
        hits.push_back({film.dir, film.manifest.title, name, cue.n, cue.start_ms, std::move(cue.text)});
  }
  return hits;
}

}  // namespace

void to_json(json::Ordered& j, const Hit& h) {
  j = json::Ordered{{"dir", utf8::lossy(h.dir.string())}, {"title", h.title},         {"file", json::or_null(h.file)},
                    {"n", json::or_null(h.n)},                   {"start_ms", json::or_null(h.start_ms)}, {"text", h.text}};
}

std::vector<Hit> search(const fs::path& library, std::string_view query, std::size_t limit) {
  std::vector<std::string> words;
  for (auto w : unicode::words(query)) words.push_back(unicode::lower(w));
  if (words.empty()) return {};

  const std::vector<Film> films = list_films(library);
  const auto title_hit = [&](const Film& film) -> std::optional<Hit> {
    const std::string& title = film.manifest.title;
    if (!matches(title, words)) return std::nullopt;
    return Hit{film.dir, title, std::nullopt, std::nullopt, std::nullopt, title};
  };

  // Films are searched side by side, taken in order. Once the films finished
  // so far, in order, hold a matching cue that finds the list full, the later
  // films are not started: the limit bounds the work as it bounds the reply.
  struct Found {
    std::optional<Hit> title;
    std::vector<Hit> cues;
  };
  std::vector<Found> found(films.size());
  std::vector<bool> finished(films.size(), false);
  std::mutex mutex;
  std::size_t merged = 0, count = 0;
  std::atomic<bool> full{false};
  parallel::for_each_index(films.size(), [&](std::size_t i) {
    if (full) return;
    Found f{title_hit(films[i]), film_cue_hits(films[i], words)};
    std::lock_guard lock(mutex);
    found[i] = std::move(f);
    finished[i] = true;
    for (; merged < films.size() && finished[merged] && !full; ++merged) {
      count += found[merged].title ? 1 : 0;
      if (count + found[merged].cues.size() > limit) full = true;
      count += found[merged].cues.size();
    }
  });

  std::vector<Hit> hits;
  for (std::size_t i = 0; i < films.size(); ++i) {
    if (!finished[i]) break;  // only after the film where the list filled
    if (found[i].title) hits.push_back(std::move(*found[i].title));
    for (Hit& hit : found[i].cues) {
      if (hits.size() >= limit) return hits;
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

}  // namespace varnelle::manifest
