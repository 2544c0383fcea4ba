/*
 * Keeps small JSON files about what the site made (markers) and what it was asked to make (asks),
 * and reads them back. Those of a series lie in a job's work folder, those of episodes on a shelf
 * per site under the film's folder. Each kind has a writer and a reader that must agree on the
 * keys. An ask can be rewritten later with the time its answer was lost, and the two settling
 * functions work out from it the moment settling counts from. Most readers answer none for text
 * they cannot use, so that one bad file does not stop a scan.
 */
#include "core/publish/markers.hpp"

#include <fmt/format.h>
#include <chrono>
#include <charconv>
#include <system_error>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/publish/fnv.hpp"
#include "core/publish/site.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

// These strings are on disk as file names, keys and values: with a changed one, files written
// before would no longer be found or understood.
constexpr const char* kSeriesMarker = "series.json";
constexpr const char* kSeriesAsked = "series-asked.json";
constexpr const char* kOnSite = "on_site";
constexpr const char* kPost = "post";
constexpr const char* kLost = "lost_at";

const char* choice_name(Choice choice) { return choice == Choice::OnSite ? kOnSite : kPost; }

std::optional<Choice> choice_named(std::string_view name) {
  if (name == kOnSite) return Choice::OnSite;
  if (name == kPost) return Choice::Post;
  return std::nullopt;
}

// Looks at the two ends only, so both "ep-3.json" and a name with a key in the middle pass;
// earlier_part() tells them apart.
bool is_episode_marker(std::string_view name) { return name.starts_with("ep-") && name.ends_with(".json"); }

json::Ordered made_json(const Made& made) {
  json::Value series;
  to_json(series, made.series);
  return json::Ordered{{"series", series},
                       {"poster", json::path_or_null(made.poster)},
                       {"banner", json::path_or_null(made.banner)},
                       {"poster_hash", json::or_null(made.poster_hash)},
                       {"banner_hash", json::or_null(made.banner_hash)}};
}

Made read_made(const json::Reader& made) {
  return Made{made.get<Series>("series"), made.get_optional<fs::path>("poster"), made.get_optional<fs::path>("banner"),
              made.get_optional<std::string>("poster_hash"), made.get_optional<std::string>("banner_hash")};
}

json::Ordered episode_json(const EpisodeMarker& episode) {
  return json::Ordered{{"path", json::path_text(episode.path)},
                       {"hash", json::or_null(episode.hash)},
                       {"series_id", episode.series_id},
                       {"title", json::or_null(episode.title)},
                       {"season", json::or_null(episode.season)}};
}

// Leaves the last field, the times, empty: a marker and an ask keep theirs under different keys,
// and their own readers add them.
EpisodeMarker read_episode(const json::Reader& r) {
  return EpisodeMarker{r.get<fs::path>("path"),
                       r.get<std::string>("hash"),
                       r.get<std::int64_t>("series_id"),
                       r.get_optional<std::string>("title"),
                       r.value().contains("season"),
                       r.get_optional<std::uint32_t>("season"),
                       {}};
}

// Always two places, with null for a time not known: after 1000 with no upper bound is written as
// [1000,null], so a place never shifts.
json::Ordered between_json(const Between& times) {
  return json::Ordered::array({json::or_null(times.after), json::or_null(times.before)});
}

// Times written as between_json() writes them; none where a time is not there.
Between read_between(const json::Reader& r, std::string_view key) {
  // Anything but an array of exactly two gives no times at all, while a bad element loses only
  // itself: [1000,null] reads as after 1000 with no `before`, [1000] as neither.
  const std::optional<json::Reader> times = r.optional_field(key);
  if (!times || !times->value().is_array() || times->size() != 2) return {};
  const auto at = [&](std::size_t i) -> std::optional<std::uint64_t> {
    const json::Reader one = times->element(i);
    return one.value().is_number_unsigned() ? std::optional(one.as<std::uint64_t>()) : std::nullopt;
  };
  return Between{at(0), at(1)};
}

// A value of another type counts as no loss noted instead of an error, so the rest of the ask can
// still be used.
std::optional<std::uint64_t> read_lost(const json::Reader& r) {
  const std::optional<json::Reader> at = r.optional_field(kLost);
  if (!at || !at->value().is_number_unsigned()) return std::nullopt;
  return at->as<std::uint64_t>();
}

}  // namespace

// Strict, unlike read_episode_asked(): a request with an unknown choice is refused with the
// accepted names, where a kept file's unknown choice is dropped.
void read_record(const json::Reader& r, Choice& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const std::string& text = r.value().get_ref<const std::string&>();
  const std::optional<Choice> choice = choice_named(text);
  if (!choice) r.fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", text, kOnSite, kPost));
  out = *choice;
}

std::string series_marker_text(std::int64_t id, const std::optional<Made>& made) {
  json::Ordered text{{"series_id", id}};
  // The key is left out, not written as null, when nothing is known of how the series was made;
  // made_by() in known.cpp takes its presence as proof that the job made it.
  if (made) text["made"] = made_json(*made);
  return json::compact(text);
}

// None means there is no marker. One that is there but does not read throws, so the caller can
// tell the two apart; find_series_asked() makes no such difference.
std::optional<SeriesMarker> find_series_marker(const fs::path& work) {
  const std::optional<std::string> text = paid::Shelf(work).find(kSeriesMarker);
  if (!text) return std::nullopt;
  json::Document doc(*text);
  const json::Reader r = doc.reader();
  SeriesMarker read{r.get<std::int64_t>("series_id"), std::nullopt};
  if (const auto made = r.optional_field("made")) read.made = read_made(*made);
  return read;
}

void keep_series_marker(const fs::path& work, const std::string& text) {
  paid::Shelf(work).keep(kSeriesMarker, text, "the series as the site made it");
}

void write_series_asked(const fs::path& work, const SeriesAsked& asked) {
  json::Ordered text{{"listed", json::or_null(asked.listed)}, {"made", made_json(asked.made)}};
  // Left out until a loss is noted, as series_settling_since() takes the key's presence to mean
  // that the time is known.
  if (asked.lost) text[kLost] = *asked.lost;
  write_atomic(work / kSeriesAsked, json::compact(text));
}

std::optional<SeriesAsked> find_series_asked(const fs::path& work) {
  try {
    json::Document doc(read_bytes(work / kSeriesAsked));
    const json::Reader r = doc.reader();
    return SeriesAsked{r.get_optional<std::vector<std::int64_t>>("listed"), read_made(r.field("made")), read_lost(r)};
  } catch (const Error&) {
    return std::nullopt;  // nothing asked, or nothing that says what
  }
}

// Reads the whole ask and writes it back with the time added, which also renews the file's own
// time. An ask that is gone is not created again.
void note_series_lost(const fs::path& work, std::uint64_t at) {
  std::optional<SeriesAsked> asked = find_series_asked(work);
  if (!asked) return;  // let go of meanwhile
  asked->lost = at;
  write_series_asked(work, *asked);
}

std::uint64_t series_settling_since(const fs::path& work, const SeriesAsked& asked) {
  // The noted loss comes first because noting it rewrote the file: with a loss at 5000 and a file
  // written at 5200, settling counts from 5000. Without either time it counts from now.
  return asked.lost ? *asked.lost : written_at(work / kSeriesAsked).value_or(now_ms());
}

// A missing file is no error here, and a removal that fails is not reported: the ask would then
// still be found.
void forget_series_asked(const fs::path& work) {
  std::error_code ec;
  fs::remove(work / kSeriesAsked, ec);
}

std::optional<EpisodeMarker> read_episode_marker(const std::string& text) {
  try {
    json::Document doc(text);
    const json::Reader r = doc.reader();
    if (!r.get_optional<std::string>("path")) return std::nullopt;
    EpisodeMarker marker = read_episode(r);
    // Times that are missing do not spoil the marker; studio_posts() then uses the file's own time
    // as the upper bound.
    marker.made = read_between(r, "made_between");
    return marker;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string episode_marker_text(std::int64_t number, const std::string& video, const EpisodeMarker& episode) {
  // The keys markers always had come first.
  json::Ordered text{{"number", static_cast<std::uint32_t>(number)}, {"video", video}};
  text.update(episode_json(episode));
  text["made_between"] = between_json(episode.made);
  return json::compact(text);
}

namespace {

std::string episode_asked_text(const EpisodeAsked& asked) {
  json::Ordered text{{"listed", json::or_null(asked.listed)}, {"video", asked.video}};
  text.update(episode_json(asked.episode));
  text["listed_between"] = between_json(asked.read);
  if (asked.chosen) text["chosen"] = choice_name(*asked.chosen);
  if (asked.lost) text[kLost] = *asked.lost;
  return json::compact(text);
}

}  // namespace

// A missing required field makes the whole ask none, and episodes_asked() then passes over it.
std::optional<EpisodeAsked> read_episode_asked(const std::string& text) {
  try {
    json::Document doc(text);
    const json::Reader r = doc.reader();
    EpisodeAsked asked{read_episode(r),  r.get<std::string>("video"), r.get_optional<std::uint32_t>("listed"),
                       std::nullopt,     read_between(r, "listed_between"), read_lost(r)};
    // A choice this version does not know is no choice: the ask is settled afresh.
    if (const auto chosen = r.get_optional<std::string>("chosen")) asked.chosen = choice_named(*chosen);
    return asked;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void write_episode_asked(const paid::Shelf& shelf, const std::string& name, const EpisodeAsked& asked) {
  // create_directories() also returns false when the folder is already there, so only false
  // together with an error code is a failure.
  if (std::error_code ec; !fs::create_directories(shelf.dir(), ec) && ec) throw Error::io(ec);
  write_atomic(shelf.file(name), episode_asked_text(asked));
}

// Only an ask that still reads is rewritten, under the same name; one removed before this read is
// not brought back.
void note_episode_lost(const paid::Shelf& shelf, const std::string& name, std::uint64_t at) {
  std::optional<EpisodeAsked> asked;
  try {
    asked = read_episode_asked(read_bytes(shelf.file(name)));
  } catch (const Error&) {
    return;  // let go of meanwhile
  }
  if (!asked) return;
  asked->lost = at;
  write_episode_asked(shelf, name, *asked);
}

std::uint64_t episode_settling_since(const paid::Shelf& shelf, const std::string& name, const EpisodeAsked& asked) {
  if (asked.lost) return *asked.lost;
  // The time its count was read comes before the file's time, since every rewrite of the ask
  // renews the latter: with `before` at 2000 and a file written at 2600, settling counts from
  // 2000.
  return asked.read.before ? *asked.read.before : written_at(shelf.file(name)).value_or(now_ms());
}

std::optional<std::uint64_t> written_at(const fs::path& file) {
  std::error_code ec;
  const fs::file_time_type at = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch, so the time is first converted to the system
  // clock and then cut to milliseconds since 1970.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::file_clock::to_sys(at).time_since_epoch())
                         .count();
  // A file dated one second before 1970 gives -1000, which would turn into a huge number once
  // unsigned; it counts as having no time.
  return since < 0 ? std::nullopt : std::optional(static_cast<std::uint64_t>(since));
}

// The folder name comes from the base address, so URLs that base_url() reduces to the same text
// share one shelf.
paid::Shelf site_shelf(const fs::path& folder, std::string_view url) {
  return paid::Shelf(folder / ".work" / "paid" / "sites" / hex16(fnv(base_url(url))));
}

// Path and series both go into the key: the same video in two series has two markers, while
// writing the same pair again meets the same file.
std::string episode_marker_name(std::int64_t series_id, const fs::path& path) {
  return "ep-" + paid::key_of(json::Value{{"path", json::path_text(path)}, {"series_id", series_id}}) + ".json";
}

// Swaps the prefix and keeps the rest: "ep-7f.json" becomes "asked-7f.json". studio_posts() goes
// the other way to see whether an ask already has its marker, so both prefixes must stay in step
// with it.
std::string episode_asked_name(std::int64_t series_id, const fs::path& path) {
  return "asked-" + episode_marker_name(series_id, path).substr(3);
}

std::vector<std::pair<std::string, EpisodeAsked>> episodes_asked(const paid::Shelf& shelf, std::int64_t series_id) {
  std::vector<std::pair<std::string, EpisodeAsked>> out;
  std::error_code ec;
  // With the error code given, a shelf folder that does not exist yet yields an empty list. The
  // entries come in no fixed order.
  for (const fs::directory_entry& entry : fs::directory_iterator(shelf.dir(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("asked-") || !name.ends_with(".json")) continue;
    try {
      if (std::optional<EpisodeAsked> asked = read_episode_asked(read_bytes(entry.path()));
          asked && asked->episode.series_id == series_id)
        out.emplace_back(std::move(name), std::move(*asked));
    } catch (const Error&) {
      // Gone meanwhile, or unreadable: it asks for nothing.
    }
  }
  return out;
}

// Accepts bare file names only: "series.json" passes, "sub/series.json" does not. The asks for
// episodes, which lie on the shelf, are not among them.
bool is_marker(const fs::path& name) {
  const std::string text = name.string();
  return !name.has_parent_path() && (text == kSeriesMarker || text == kSeriesAsked || is_episode_marker(text));
}

std::vector<EarlierMarker> earlier_episode_markers(const fs::path& work) {
  std::vector<EarlierMarker> out;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(work, ec)) {
    std::string name = entry.path().filename().string();
    if (!is_episode_marker(name) || !entry.is_regular_file(ec)) continue;
    try {
      // A file that can be read but names no episode is still listed, with an empty episode:
      // studio_posts() counts it for the series of its job.
      out.push_back({std::move(name), read_episode_marker(read_bytes(entry.path()))});
    } catch (const Error&) {
      // Gone, or unreadable: it records nothing.
    }
  }
  return out;
}

std::optional<std::uint32_t> earlier_part(std::string_view name) {
  if (!is_episode_marker(name)) return std::nullopt;
  // Cuts the 3 characters of "ep-" and the 5 of ".json": "ep-12.json" has 10, which leaves 2 from
  // position 3, "12".
  const std::string_view digits = name.substr(3, name.size() - 3 - 5);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole middle must be a number that fits 32 bits: "12a" stops early, "4294967296" overflows
  // and "ep-.json" has no digits, so each gives none.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

}  // namespace varnelle::publish
