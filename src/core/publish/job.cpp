#include "core/publish/job.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/jobs/lasting.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "core/publish/count.hpp"
#include "core/publish/earlier.hpp"
#include "core/publish/fnv.hpp"
#include "core/publish/known.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/on_site.hpp"
#include "core/tool.hpp"

namespace varnelle::publish {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNeedsTitle = "Give the series an English title, or a web address (slug) in Latin letters.";
constexpr std::size_t kSlugLength = 80;

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The lower-cased text after the file name's last ".", or "" when the name
// has no "." or only a leading one.
std::string extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return unicode::lower(name.substr(dot + 1));
}

// The series id in a creation reply: a JSON integer that fits 64 bits.
std::int64_t made_id(const Answer& made) {
  const auto id = made.json.is_object() ? made.json.find("id") : made.json.end();
  if (id == made.json.end() || !id->is_number_integer() ||
      (id->is_number_unsigned() &&
       id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    throw Error::message("The site made the series but sent no id.");
  return id->get<std::int64_t>();
}

// Keeps a marker of what the site made through the door. When the disk
// refuses it, the door holds it, and the part stops saying so: the job never
// ends as if it were recorded. `what` is what the site holds, `again` what a
// resume does not do.
void keep_marker(const std::function<void()>& keep, const std::string& what, std::string_view again) {
  try {
    keep();
  } catch (const Error& e) {
    throw paid::held_until_resume(fmt::format("{} is on the site, but its record", what), e, again);
  }
}

// Where the outcome of adding an episode waits for the next run that posts
// it: by what it posts, so a run rebuilt for a changed request, or a request
// that picks the series on the site, takes it too.
std::string episode_key(std::string_view url, const EpisodeMarker& posted) {
  return fmt::format("{}\n{}\n{}\n{}", base_url(url), posted.series_id, posted.path.string(), *posted.hash);
}

// The hash of an episode file now; an error names the file.
std::string hash_of(const fs::path& file) {
  try {
    return manifest::hash_file(file);
  } catch (const Error& e) {
    throw Error::io(fmt::format("{}: {}", utf8::lossy(file.native()), e.text()));
  }
}

// The files the job sends as they are now, by their paths: the episodes, and
// the poster and banner of a series it makes. A file that cannot be read is
// left out, for its own part to report.
manifest::Hashes input_hashes(const Settings& request) {
  std::vector<fs::path> files;
  for (const Episode& episode : request.episodes) files.push_back(episode.path);
  if (!request.series_id)
    for (const auto& picture : {request.poster, request.banner})
      if (picture) files.push_back(*picture);
  manifest::Hashes hashes;
  for (const fs::path& file : files) {
    try {
      hashes[file.string()] = manifest::hash_file(file);
    } catch (const Error&) {
    }
  }
  return hashes;
}


std::optional<std::string> hash_in(const manifest::Hashes& hashes, const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  const auto found = hashes.find(file->string());
  return found == hashes.end() ? std::nullopt : std::optional(found->second);
}

// The site's series list, raced against the pause.
std::vector<SiteSeries> listing(jobs::Ctx& ctx, const Client& site) {
  return ctx.pause.until([&](std::stop_token stop) { return site.series(stop); });
}

// What became of a new series the site was asked to make and whose answer
// was lost, by what the site lists now: the series it made, none, or the
// series that may be it, which nothing tells from others.
struct SeriesOutcome {
  std::optional<std::int64_t> made;
  std::vector<std::int64_t> maybe;
  bool by_address = false;  // `maybe` are listed under the web address asked for
};

// The site gives no other series the web address asked for, so a series
// listed under it since the ask is the one asked for. Another folder makes
// series of the same title, so an ask without an address of its own cannot
// tell its series from theirs. A series another job of the studio made is
// never this one; one another job asked for under the same address, with
// its answer lost too, may be. When the ask did not record what the site
// listed before (earlier.hpp), a series under its address may have been
// there before. `request` is the request as it is now: once it gives the
// series an address of its own, its new series is told apart.
SeriesOutcome series_outcome(const std::vector<SiteSeries>& now, const SeriesAsked& asked, const StudioSeries& others,
                             const Settings& request) {
  const auto listed_since = [&](const std::function<bool(const SiteSeries&)>& same) {
    std::vector<std::int64_t> out;
    for (const SiteSeries& series : now) {
      const bool before = asked.listed && std::find(asked.listed->begin(), asked.listed->end(), series.id) !=
                                              asked.listed->end();
      const bool theirs = std::find(others.made.begin(), others.made.end(), series.id) != others.made.end();
      if (!before && !theirs && same(series)) out.push_back(series.id);
    }
    return out;
  };
  const Series& wanted = asked.made.series;
  SeriesOutcome out;
  if (!wanted.slug.empty()) {
    out.maybe = listed_since([&](const SiteSeries& series) { return series.slug == wanted.slug; });
    out.by_address = true;
    const bool also_asked = std::any_of(others.asked.begin(), others.asked.end(),
                                        [&](const SeriesAsked& other) { return other.made.series.slug == wanted.slug; });
    if (!out.maybe.empty() && asked.listed && !also_asked) {
      out.made = out.maybe.front();
      out.maybe.clear();
    }
    if (request.series.slug != wanted.slug) out.maybe.clear();
    return out;
  }
  out.maybe = listed_since([&](const SiteSeries& series) { return series.title == wanted.title; });
  if (!request.series.slug.empty()) out.maybe.clear();
  return out;
}

// The refusal of a series that the site may have made for `asked`, and that
// nothing tells from another folder's: `maybe`, listed under its title or
// its address.
Error maybe_made(const SeriesAsked& asked, const SeriesOutcome& found) {
  const Series& series = asked.made.series;
  return Error::message(fmt::format(
      "The site's answer to making the series \"{}\" was lost, and the site now lists series {} under {}, which may "
      "be another folder's{}. If it is this film's series, choose it under \"A series already on the site\"; if not, "
      "give this series {} web address (slug) of its own, then publish again.",
      series.title, fmt::join(found.maybe, ", "),
      found.by_address ? fmt::format("its web address \"{}\"", series.slug) : std::string("that title"),
      found.by_address ? " or have been there before" : "", found.by_address ? "another" : "a"));
}

// Lets go of an ask that is settled; one that cannot go stays, and the next
// look at it settles it again by what the site lists.
void let_go(const paid::Shelf& shelf, const std::string& name) {
  try {
    shelf.forget(name);
  } catch (const Error&) {
  }
}

// How long the site may still be at work on what it was asked after the
// answer was lost (client.hpp's kSiteSettle), and the pausable sleep a run
// waits it out with.
struct Settling {
  std::chrono::milliseconds time;
  const engines::Sleeper& sleep;
};

// A unix time in milliseconds as the local clock shows it, to the second
// rounded up: "14:05:31".
std::string local_clock(std::uint64_t ms) {
  const auto t = static_cast<std::time_t>((ms + 999) / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:%H:%M:%S}", local);
}

// Waits until the settling time since `since` (unix milliseconds) has
// passed, saying on the job what it waits for and until when; false, at
// once, when it has passed. A time after the clock now says the clock was
// set back: the wait is then the settling time from now. `what`: the asks
// the site may still be at work on, `many`: whether there are several. A
// pause ends the wait at once.
bool wait_to_settle(jobs::Ctx& ctx, const Settling& settling, std::uint64_t since, std::string_view what, bool many) {
  const std::uint64_t now = now_ms();
  const std::uint64_t until = std::min(since, now) + static_cast<std::uint64_t>(settling.time.count());
  if (until <= now) return false;
  ctx.note(fmt::format("The site's {} to {} {} lost, and the site may still be at work on {}: waiting until {}, "
                       "then looking again",
                       many ? "answers" : "answer", what, many ? "were" : "was", many ? "them" : "it",
                       local_clock(until)));
  ctx.pause.until([&](std::stop_token stop) { settling.sleep(std::chrono::milliseconds(until - now), stop); });
  ctx.note("Looking at the site again");
  return true;
}

// Runs `call`, which asks the site to make something that an ask written
// down stands for, on the call's own thread (jobs/lasting.hpp), whatever
// becomes of the job meanwhile. Only an answer that says the site made
// nothing lets go of the ask (`forget`, which `call` is handed); any other
// failure leaves the outcome unknown, and `lost` notes on the ask when its
// answer was lost. A note the disk refuses is left out: the ask's settling
// time then counts from when it was sent, a little earlier.
std::int64_t ask_site(const std::function<std::int64_t(const NothingMade&)>& call, const std::function<void()>& forget,
                      const std::function<void(std::uint64_t)>& lost) {
  bool nothing_made = false;
  try {
    return call([&] {
      nothing_made = true;
      forget();
    });
  } catch (const Error&) {
    if (!nothing_made) {
      try {
        lost(now_ms());
      } catch (const Error&) {
      }
    }
    throw;
  }
}

// How many episodes the site lists for the series; none when it lists no such series.
std::optional<std::uint32_t> episodes_listed(const std::vector<SiteSeries>& now, std::int64_t series_id) {
  for (const SiteSeries& series : now)
    if (series.id == series_id) return series.episodes;
  return std::nullopt;
}

Error changed(const fs::path& file) {
  return Error::message(fmt::format(
      "{} has changed since this job began. Put back the cut it began with and resume, or discard the job and "
      "publish again.",
      utf8::lossy(file.native())));
}

// The words for the episode an ask is for: its number in `request` and its
// title, or its title and file name when it is another request's.
std::string asked_words(const Settings& request, const EpisodeAsked& asked) {
  const std::string title = asked.episode.title.value_or("");
  for (std::size_t i = 0; i < request.episodes.size(); ++i)
    if (request.episodes[i].path == asked.episode.path) return fmt::format("episode {} \"{}\"", i + 1, title);
  return fmt::format("\"{}\" ({})", title, utf8::lossy(asked.episode.path.filename().native()));
}

// "a", "a and b", "a, b and c".
std::string listed_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return out;
}

// The stop of a job whose asks `open` the series' episode count cannot
// settle: it names them, the series and where to look, and the choice.
Error undecided(const Settings& request, std::int64_t series_id, const std::vector<const EpisodeAsked*>& open,
                std::uint32_t now) {
  std::vector<std::string> which;
  std::optional<std::uint32_t> before;
  for (const EpisodeAsked* one : open) {
    which.push_back(asked_words(request, *one));
    if (one->listed) before = std::min(before.value_or(*one->listed), *one->listed);
  }
  const char* it = open.size() == 1 ? "it" : "them";
  return Error::message(fmt::format(
      "The site's answer to adding {} to series {} was lost, and the series now lists {} episodes{}, so the studio "
      "cannot tell whether the site added {}. Look for {} among the series' episodes on the site: {}. Then choose "
      "\"It is on the site\" or \"Post it\".",
      listed_words(which), series_id, now, before ? fmt::format(" where it listed {} before", *before) : "", it, it,
      admin_address(request.url, series_id)));
}

// What the site shows now of the asks `open` (indices into `asked`) for an
// episode of the series `series_id`: in `added`, by index into `asked`, the
// number of each it shows added (0 when nothing tells); the rest it shows
// not added, but for those the count cannot tell (`untold`, with the count).
// The series' episode listing tells first, where the site has one: it added
// an episode when it lists one of that title with the very video this
// folder uploaded for it (other folders add episodes of the same titles, but
// never with this folder's upload). An ask that kept no video is not added
// when no episode of its title is listed. Anything else is told by the
// series' episode count (count.hpp), once every post to the series the
// studio knows of is taken out.
struct Shown {
  std::vector<std::optional<std::int64_t>> added;
  std::vector<std::size_t> untold;
  std::uint32_t count = 0;
};
Shown shown_on_site(jobs::Ctx& ctx, const Client& site, const Settings& request, std::int64_t series_id,
                    const std::vector<std::pair<std::string, EpisodeAsked>>& asked, std::vector<std::size_t> open) {
  Shown out{std::vector<std::optional<std::int64_t>>(asked.size()), {}, 0};
  const std::optional<std::vector<SiteEpisode>> listed =
      ctx.pause.until([&](std::stop_token stop) { return site.episodes(series_id, stop); });
  if (listed) {
    std::vector<std::size_t> untold;
    for (const std::size_t i : open) {
      const EpisodeAsked& one = asked[i].second;
      const std::string title = one.episode.title.value_or("");
      const auto added = std::find_if(listed->begin(), listed->end(), [&](const SiteEpisode& e) {
        return one.episode.title && e.title == title && (one.video.empty() || e.video == one.video);
      });
      if (added == listed->end()) continue;
      if (one.video.empty())
        untold.push_back(i);
      else
        out.added[i] = added->number;
    }
    if (untold.empty()) return out;
    open = std::move(untold);
  }
  const std::uint64_t asking = now_ms();
  const std::vector<SiteSeries> series = listing(ctx, site);
  const Between read{asking, now_ms()};
  const std::optional<std::uint32_t> now = episodes_listed(series, series_id);
  if (!now) throw Error::message(fmt::format("Series {} is no longer on the site. Choose another one.", series_id));
  const StudioPosts known = studio_posts(request, series_id);
  std::vector<CountedAsk> counted;
  for (const std::size_t i : open) counted.push_back({asked[i].second.listed, asked[i].second.read});
  switch (by_count(counted, known.posts, {*now, read, now_ms()}, known.made_series)) {
    case Counted::NotAdded:
      return out;
    case Counted::Added: {
      // A lone one is the series' last episode, unless a post the studio
      // knows of may have come after it.
      const CountedAsk& one = counted.front();
      const bool last = open.size() == 1 && std::all_of(known.posts.begin(), known.posts.end(), [&](const KnownPost& p) {
                          return p.made.before && one.read.after && *p.made.before < *one.read.after;
                        });
      for (const std::size_t i : open) out.added[i] = last ? std::int64_t{*now} : 0;
      return out;
    }
    case Counted::Unknown:
      break;
  }
  out.untold = std::move(open);
  out.count = *now;
  return out;
}

// What became of each ask of `asked` (on `shelf`) for an episode of the
// series `series_id`: the site added it (its number there, 0 when nothing
// tells), or it did not (none). The user's choice tells first, then what
// the site shows (shown_on_site()). An ask the site does not show added yet
// may be added still, while the site goes on with what a gateway gave up
// on: it is looked at again once its settling time has passed. What is not
// shown added then was not; a count that cannot tell then stops the job for
// the user to choose.
std::vector<std::optional<std::int64_t>> outcomes(jobs::Ctx& ctx, const Client& site, const Settings& request,
                                                  std::int64_t series_id, const paid::Shelf& shelf,
                                                  const std::vector<std::pair<std::string, EpisodeAsked>>& asked,
                                                  const Settling& settling) {
  std::vector<std::optional<std::int64_t>> out(asked.size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::optional<Choice>& chosen = asked[i].second.chosen;
    if (!chosen) open.push_back(i);
    else if (*chosen == Choice::OnSite) out[i] = 0;
  }
  if (open.empty()) return out;
  Shown shown = shown_on_site(ctx, site, request, series_id, asked, open);
  std::uint64_t since = 0;
  std::vector<std::string> waited_for;
  for (const std::size_t i : open) {
    if (shown.added[i]) continue;
    since = std::max(since, episode_settling_since(shelf, asked[i].first, asked[i].second));
    waited_for.push_back(asked_words(request, asked[i].second));
  }
  if (!waited_for.empty() &&
      wait_to_settle(ctx, settling, since, "adding " + listed_words(waited_for), waited_for.size() > 1))
    shown = shown_on_site(ctx, site, request, series_id, asked, open);
  if (!shown.untold.empty()) {
    std::vector<const EpisodeAsked*> undecided_ones;
    for (const std::size_t i : shown.untold) undecided_ones.push_back(&asked[i].second);
    throw undecided(request, series_id, undecided_ones, shown.count);
  }
  for (const std::size_t i : open) out[i] = shown.added[i];
  return out;
}

}  // namespace

std::optional<Settings> request_of(const jobs::Job& job) {
  try {
    json::Document doc{json::Value(job.settings)};
    return doc.reader().as<Settings>();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string slug(std::string_view text) {
  const std::string lower = unicode::lower(text);
  std::string out;
  std::string run;  // the current piece between dashes
  for (std::size_t i = 0; i < lower.size();) {
    const char32_t c = utf8::next(lower, i);
    if (is_ascii_alnum(c)) {
      run += static_cast<char>(c);
      continue;
    }
    if (!run.empty()) out += (out.empty() ? "" : "-") + run;
    run.clear();
  }
  if (!run.empty()) out += (out.empty() ? "" : "-") + run;
  if (out.size() > kSlugLength) out.resize(kSlugLength);  // ASCII only: bytes are characters
  return out;
}

void check(const Settings& request) {
  if (request.episodes.empty()) throw Error::message("Add at least one episode.");
  if (!request.series_id) {
    if (utf8::trim(request.series.title).empty()) throw Error::message(kNeedsTitle);
    const std::string& address = request.series.slug.empty() ? request.series.title : request.series.slug;
    if (slug(address).empty()) throw Error::message(kNeedsTitle);
  }
  if (request.season && *request.season > 1000) throw Error::message("A season number goes up to 1000.");
  for (const Episode& episode : request.episodes) {
    const std::string ext = extension(episode.path);
    if (ext != "mp4" && ext != "m4v" && ext != "webm")
      throw Error::message(fmt::format("{} is not MP4 or WebM, the only videos the site takes.",
                                       episode.path.string()));
  }
}

std::string job_id(const Settings& request) {
  std::string series;
  if (request.series_id) {
    const std::string season = request.season ? fmt::format("Some({})", *request.season) : "None";
    series = fmt::format("series {} season {}", *request.series_id, season);
  } else {
    series = request.series.slug + "\n" + request.series.title;
  }
  return "publish-" + hex16(fnv(base_url(request.url) + "\n" + series));
}

std::string job_for(const Settings& request) {
  const auto shares_a_file = [&](const Settings& other) {
    for (const Episode& a : request.episodes)
      for (const Episode& b : other.episodes)
        if (a.path == b.path) return true;
    return false;
  };
  for (const jobs::Job& saved : jobs::list(request.dir)) {  // newest first
    if (saved.tool != Tool::Publish) continue;
    const std::optional<Settings> other = request_of(saved);
    if (other && other->site == request.site && base_url(other->url) == base_url(request.url) &&
        other->series_id == request.series_id && shares_a_file(*other))
      return saved.id;
  }
  return job_id(request);
}

jobs::Job job(const Settings& request) { return job(request, job_for(request)); }

jobs::Job job(const Settings& request, const std::string& id) {
  check(request);
  jobs::Job at;
  at.id = id;
  at.dir = request.dir;
  std::optional<jobs::Job> record;
  try {
    record = jobs::Job::load(jobs::Job::path(request.dir, id));
  } catch (const Error&) {
    // No saved job, or an unreadable one: its markers speak for themselves.
  }
  const std::optional<Settings> saved = record ? request_of(*record) : std::nullopt;
  // Before a changed request takes the record's place, what an earlier
  // version lost is asked again; a start that cannot write it starts nothing.
  if (saved) settle_earlier_failure(*record, *saved);
  refuse_changes_on_site(at.work_dir(), saved, request);
  refuse_other_cuts(at.work_dir(), request);

  json::Value settings;
  to_json(settings, request);
  std::vector<fs::path> inputs;
  for (const Episode& episode : request.episodes) inputs.push_back(episode.path);
  return jobs::Job::resume_or_new(request.dir, id, Tool::Publish, std::move(inputs), std::move(settings),
                                  static_cast<std::uint32_t>(request.episodes.size() + 1), is_marker);
}

void choose(const Settings& request, const std::string& id, Choice choice) {
  jobs::Job at;
  at.id = id;
  at.dir = request.dir;
  const std::optional<std::int64_t> series_id = series_of(at.work_dir(), request);
  if (!series_id) return;  // nothing asked of a series not made yet
  const paid::Shelf shelf = site_shelf(request.dir, request.url);
  for (auto [name, asked] : episodes_asked(shelf, *series_id)) {
    if (shelf.has(episode_marker_name(*series_id, asked.episode.path))) continue;
    asked.chosen = choice;
    write_episode_asked(shelf, name, asked);
  }
}

std::string price_text(double price) {
  if (!std::isfinite(price) || !(price > 0)) return "0.00";
  return fmt::format("{:.2f}", price);
}

std::vector<http::Part> series_form(const Series& s, const std::optional<std::string>& poster,
                                    const std::optional<std::string>& banner) {
  std::vector<http::Part> form;
  auto field = [&form](const char* name, std::string value) {
    form.push_back(http::Part::field(name, std::move(value)));
  };
  field("title", s.title);
  field("slug", s.slug);
  field("title_km", s.title_km);
  field("synopsis", s.synopsis);
  field("synopsis_km", s.synopsis_km);
  field("free_episodes", std::to_string(s.free_episodes));
  field("episode_price", std::to_string(s.episode_price));
  field("full_price", price_text(s.full_price));
  field("full_price_was", price_text(s.full_price_was));
  field("views_base", std::to_string(s.views_base));
  field("credit", s.credit);
  field("color", s.color);
  if (s.published) field("published", "1");
  if (s.featured) field("featured", "1");
  for (std::int64_t genre : s.genres) field("genres", std::to_string(genre));
  if (poster) field("poster", *poster);
  if (banner) field("banner", *banner);
  return form;
}

Parts::Parts(const jobs::Job& job, keys::KeyStore& keys, engines::Sleeper sleep, const http::Limits& limits,
             std::chrono::milliseconds settle)
    : keys_(keys), sleep_(std::move(sleep)), limits_(limits), settle_(settle) {
  json::Document doc{json::Value(job.settings)};
  settings_ = doc.reader().as<Settings>();
  settle_earlier_failure(job, settings_);
}

void Parts::part(std::uint32_t index, jobs::Ctx& ctx) {
  const fs::path work = ctx.job.make_work_dir();
  if (index > 0) {
    add_episode(index, ctx, work);
  } else {
    // The files as this job begins with them: a resume compares them.
    const manifest::Hashes begun = input_hashes(settings_);
    manifest::keep_read(work, begun);
    if (settings_.series_id)
      find_series(ctx, work);
    else
      create_series(ctx, work, begun);
  }
  // A call of an earlier run may have made what this part found, with what
  // that run asked: the site keeps it, so the job goes no further without
  // telling the user. (A start refuses what it knows of already.)
  refuse_changes_on_site(work, std::nullopt, settings_);
}

const Client& Parts::client(jobs::Ctx& ctx) {
  // A pause abandons a sign-in half-way; the next run signs in again.
  if (!client_)
    client_ = ctx.pause.until([&](std::stop_token stop) {
      return Client::saved(keys_, settings_.site, settings_.url, settings_.email, stop, limits_);
    });
  return *client_;
}

void Parts::find_series(jobs::Ctx& ctx, const fs::path& work) {
  const std::int64_t id = *settings_.series_id;
  ctx.note("Finding the series");
  const Client& site = client(ctx);
  bool listed = false;
  for (const SiteSeries& series : listing(ctx, site)) listed = listed || series.id == id;
  if (!listed) throw Error::message(fmt::format("Series {} is no longer on the site. Choose another one.", id));
  // Not kept as what the site made: the request names the series.
  write_atomic(work / "series.json", series_marker_text(id));
  ctx.job.output = admin_address(settings_.url, id);
}

std::optional<jobs::Stale> Parts::stale(const jobs::Job& job) {
  const fs::path work = job.work_dir();
  // Whether `file` differs from what part 0 kept of it; one that cannot be
  // read now, or was not kept, proves no change.
  const auto changed = [&](const fs::path& file) {
    try {
      return manifest::changed_since_read(work, {{file.string(), manifest::hash_file(file)}}).has_value();
    } catch (const Error&) {
      return false;
    }
  };
  // The site shows the series' pictures as they were sent, and the job has
  // no way to change them there.
  refuse_changed_pictures(work, settings_);
  for (std::uint32_t n = 1; n < job.parts_done && n <= settings_.episodes.size(); ++n) {
    const fs::path& file = settings_.episodes[n - 1].path;
    if (changed(file))
      return jobs::Stale{n, fmt::format("{} has changed since this job began", utf8::lossy(file.native()))};
  }
  return std::nullopt;
}

void Parts::create_series(jobs::Ctx& ctx, const fs::path& work, const manifest::Hashes& begun) {
  // By the work folder alone: the job's folder is named by the site and the series.
  const std::string key = (work / "series.json").string();
  const std::optional<SeriesMarker> marked = find_series_marker(work);
  // Made while an earlier run of this process waited for it: taken, and
  // recorded now if its marker could not be written then.
  if (const std::optional<std::int64_t> taken = jobs::lasting_outcome(key, ctx.pause); taken || marked) {
    const std::int64_t id = taken ? *taken : marked->series_id;
    ctx.job.output = admin_address(settings_.url, id);
    if (taken) ctx.job.log(fmt::format("Created series {}", id));
    return;
  }
  ctx.note("Signing in");
  const Client& site = client(ctx);
  const Made made{settings_.series, settings_.poster, settings_.banner, hash_in(begun, settings_.poster),
                  hash_in(begun, settings_.banner)};
  const auto keep = [work](std::int64_t id, const Made& made) {
    keep_marker([&] { keep_series_marker(work, series_marker_text(id, made)); }, fmt::format("Series {}", id),
                "the series is not made again");
  };
  // An earlier run asked for the series and stopped before the site's answer
  // was kept: when the site made it, it lists it now under the address
  // asked for, and this run takes it. One that may be it and may not stops
  // the job for the user.
  if (const std::optional<SeriesAsked> asked = find_series_asked(work)) {
    const auto look = [&] {
      return series_outcome(listing(ctx, site), *asked, studio_series(settings_, work), settings_);
    };
    SeriesOutcome found = look();
    // Not listed yet may be not made yet: the site may still be at work on
    // what a gateway gave up on.
    if (!found.made && wait_to_settle(ctx, {settle_, sleep_}, series_settling_since(work, *asked),
                                      fmt::format("making the series \"{}\"", asked->made.series.title), false))
      found = look();
    if (found.made) {
      keep(*found.made, asked->made);
      ctx.job.output = admin_address(settings_.url, *found.made);
      ctx.job.log(fmt::format("Created series {}", *found.made));
      return;
    }
    if (!found.maybe.empty()) throw maybe_made(*asked, found);
  }
  record_posting_folder(ctx.job.dir, settings_.url);
  const auto picture = [&](const std::optional<fs::path>& path, const char* note) -> std::optional<std::string> {
    if (!path) return std::nullopt;
    ctx.note(note);
    return ctx.pause.until(
        [&](std::stop_token stop) { return site.upload("image", *path, [](float) {}, stop, sleep_); });
  };
  const std::optional<std::string> poster = picture(settings_.poster, "Uploading the poster");
  const std::optional<std::string> banner = picture(settings_.banner, "Uploading the banner");

  ctx.note("Creating the series");
  http::Request request = site.req(http::Method::Post, "/api/admin/series");
  request.body = http::Body::form(series_form(settings_.series, poster, banner));
  std::vector<std::int64_t> listed;
  for (const SiteSeries& series : listing(ctx, site)) listed.push_back(series.id);
  write_series_asked(work, {std::optional(std::move(listed)), made, std::nullopt});
  // Recorded from the call's own thread, unless the job was discarded
  // meanwhile. A job rebuilt for a changed request meanwhile still gets it:
  // the site holds what the call made.
  const auto record = [file = jobs::Job::path(ctx.job.dir, ctx.job.id), keep, made](std::int64_t id) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;  // the job is gone
    keep(id, made);
  };
  const auto make = [site, request, work] {
    return ask_site(
        [&](const NothingMade& nothing_made) {
          return made_id(site.send(request, {}, Conflict::Refusal, nothing_made));
        },
        [work] { forget_series_asked(work); }, [work](std::uint64_t at) { note_series_lost(work, at); });
  };
  const std::int64_t series_id = jobs::lasting(key, {make, record}, ctx.pause);
  ctx.job.output = admin_address(settings_.url, series_id);
  ctx.job.log(fmt::format("Created series {}", series_id));
}

void Parts::add_episode(std::uint32_t n, jobs::Ctx& ctx, const fs::path& work) {
  const std::optional<SeriesMarker> marker = find_series_marker(work);
  if (!marker) throw Error::io(std::make_error_code(std::errc::no_such_file_or_directory));
  const std::int64_t series_id = marker->series_id;
  if (n > settings_.episodes.size()) throw Error::message(fmt::format("The job has no episode {}.", n));
  const Episode& episode = settings_.episodes[n - 1];
  const EpisodeMarker posted{episode.path, hash_of(episode.path), series_id, episode.title, true, settings_.season};
  const std::string key = episode_key(settings_.url, posted);
  const auto log_added = [&](std::int64_t number) {
    ctx.job.log(fmt::format("Episode {} is number {} on the site", n, number));
  };
  // Added while a run of this process waited for it: taken, and recorded now
  // if its marker could not be written then.
  if (const auto taken = jobs::lasting_outcome(key, ctx.pause)) {
    log_added(*taken);
    return;
  }
  const paid::Shelf shelf = site_shelf(ctx.job.dir, settings_.url);
  std::vector<EpisodeMarker> on_site = posted_into(settings_, series_id)[n - 1];
  if (holds_as_is(on_site, *posted.hash)) {
    let_go(shelf, episode_asked_name(series_id, episode.path));  // settled by its marker
    return;
  }
  // Keeps the marker of what the site added, the episode of part `k` (0: of
  // an earlier request), and lets go of its ask. The site made it after
  // `sent` (the ask was written then) and before now.
  const auto keep = [dir = ctx.job.dir, url = settings_.url](std::int64_t number, const std::string& video,
                                                             const EpisodeMarker& posted, std::size_t k,
                                                             std::optional<std::uint64_t> sent) {
    const paid::Shelf shelf = site_shelf(dir, url);
    const std::string which = k ? fmt::format("episode {}", k) : std::string("an episode");
    EpisodeMarker made = posted;
    made.made = {sent, now_ms()};
    keep_marker(
        [&] {
          shelf.keep(episode_marker_name(posted.series_id, posted.path), episode_marker_text(number, video, made),
                     which + " as the site made it");
        },
        paid::sentence_start(which), "the episode is not posted again");
    let_go(shelf, episode_asked_name(posted.series_id, posted.path));  // settled by its marker
  };
  // Episodes an earlier run asked the site to add to this series, and
  // stopped before the answer was kept (a crash, or an answer lost), are
  // settled first, all together (outcomes()): one the site added is
  // recorded, one it did not is let go, and this part posts its own again.
  if (auto asked = episodes_asked(shelf, series_id); !asked.empty()) {
    std::erase_if(asked, [&](const auto& one) {
      const bool marked = shelf.has(episode_marker_name(series_id, one.second.episode.path));
      if (marked) let_go(shelf, one.first);  // settled by its marker
      return marked;
    });
    const auto added = asked.empty()
                           ? std::vector<std::optional<std::int64_t>>{}
                           : outcomes(ctx, client(ctx), settings_, series_id, shelf, asked, {settle_, sleep_});
    std::optional<std::int64_t> mine;  // this part's episode, when the site added it
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto& [name, one] = asked[i];
      if (!added[i]) {
        let_go(shelf, name);
        continue;
      }
      const bool own = one.episode.path == episode.path;
      keep(*added[i], one.video, one.episode, own ? n : 0, one.read.before);
      if (!own) continue;
      on_site.push_back(one.episode);
      mine = added[i];
    }
    if (mine && holds_as_is(on_site, *posted.hash)) {
      log_added(*mine);
      return;
    }
  }
  // A series is never finished from two cuts.
  // The files as part 0 found them when the job began (none when it began
  // before they were kept).
  const manifest::Hashes read = manifest::kept(work);
  if (const auto kept = read.find(episode.path.string()); kept != read.end() && kept->second != *posted.hash)
    throw changed(episode.path);
  // Nor is an episode on the site posted again as another cut.
  if (!on_site.empty()) throw posted_as_another_cut(episode.path, settings_.url, series_id);

  record_posting_folder(ctx.job.dir, settings_.url);
  const double duration_s = ffmpeg::probe(episode.path).duration_s;
  ctx.note(fmt::format("Uploading episode {} of {}", n, settings_.episodes.size()));
  const Client& site = client(ctx);
  const std::string video = ctx.pause.until([&](std::stop_token stop) {
    return site.upload("video", episode.path, [&](float sent) { ctx.fraction(0.98f * sent); }, stop, sleep_);
  });

  ctx.note(fmt::format("Adding episode {}", n));
  // The count as the ask goes out, and when it was read: what settles the
  // ask when its answer is lost (outcomes()).
  const std::uint64_t counting = now_ms();
  const std::uint32_t listed = episodes_listed(listing(ctx, site), series_id).value_or(0);
  const Between counted{counting, now_ms()};
  write_episode_asked(shelf, episode_asked_name(series_id, episode.path),
                      {posted, video, listed, std::nullopt, counted, std::nullopt});
  // Recorded from the call's own thread, on the shelf of the job's folder
  // for the site, whatever became of the job meanwhile: the site holds what
  // the call made. (A folder that is gone is not made again for it.)
  const auto record = [dir = ctx.job.dir, keep, posted, video, n, sent = counted.before](std::int64_t number) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    keep(number, video, posted, n, sent);
  };
  const auto add = [site, series_id, video, duration_s, title = episode.title, season = settings_.season, shelf,
                    asked = episode_asked_name(series_id, episode.path)] {
    return ask_site(
        [&](const NothingMade& nothing_made) {
          return std::int64_t{site.add_episode(series_id, video, duration_s, title, season, {}, nothing_made)};
        },
        [shelf, asked] { let_go(shelf, asked); },
        [shelf, asked](std::uint64_t at) { note_episode_lost(shelf, asked, at); });
  };
  const std::int64_t number = jobs::lasting(key, {add, record}, ctx.pause);
  log_added(number);
  // The part is done only while its file is the cut the site took: one cut
  // again meanwhile is not what the site shows, though its marker is kept.
  if (hash_of(episode.path) != *posted.hash) throw posted_as_another_cut(episode.path, settings_.url, series_id);
}

}  // namespace varnelle::publish
