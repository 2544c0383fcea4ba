/*
 * Asks yt-dlp what a link holds and reduces its JSON reply to an Info record. read_info checks the
 * link, runs the tool and passes its output to parse_info, which fills the record with small
 * lookup helpers that answer none instead of failing on a missing or mistyped key. The quality
 * choices come from sorting the reply's formats into video and sound and estimating what each
 * choice would fetch. The to_json and read_record functions then write that record and read it
 * back, as an object or as an array by position.
 */
#include "core/download/info.hpp"

#include <fmt/format.h>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/download/ytdlp.hpp"
#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::download::ytdlp {
namespace {

using json::Value;

// ---- reading the page's record ---------------------------------------------

// A record's values by key, or by place when it came as an array of its
// values in key order.
class Fields {
 public:
  // An array's upper length is checked here and its lower length field by field, so trailing
  // optional values may be left off. For a Choice, 5 values fail here, 3 leave size_bytes empty,
  // and 2 fail when ext is read.
  Fields(const json::Reader& r, std::string_view name, std::size_t count) : r_(r), name_(name), count_(count) {
    if (r.value().is_array()) {
      if (r.size() > count) fail_length();
    } else {
      r.expect_object(fmt::format("struct {}", name));
    }
  }

  template <class T>
  T get(std::size_t i, std::string_view key) const {
    if (!r_.value().is_array()) return r_.get<T>(key);
    if (i >= r_.size()) fail_length();
    return r_.element(i).as<T>();
  }
  template <class T>
  std::optional<T> optional(std::size_t i, std::string_view key) const {
    if (!r_.value().is_array()) return r_.get_optional<T>(key);
    if (i >= r_.size()) return std::nullopt;
    return r_.element(i).as<std::optional<T>>();
  }

 private:
  [[noreturn]] void fail_length() const {
    r_.fail(fmt::format("invalid length {}, expected struct {} with {} elements", r_.size(), name_, count_));
  }
  // Held by reference, so the Reader must outlive this object; the read_record functions use it
  // only as a local.
  const json::Reader& r_;
  std::string_view name_;
  std::size_t count_;
};


// ---- reading yt-dlp's reply ------------------------------------------------

const Value* member(const Value& object, std::string_view key) {
  // Testing the type first lets callers pass any JSON value, such as a list entry that is a plain
  // number. The returned pointer looks into `object` and lasts only as long as it does.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// False for a missing key as well, so "not none" in the format tests below includes formats that
// do not state their codec.
bool is_text(const Value& object, std::string_view key, std::string_view text) {
  const Value* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

std::optional<std::string> text(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Text of at least one byte.
std::optional<std::string> nonempty(const Value& object, std::string_view key) {
  auto t = text(object, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

std::optional<double> number(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A non-negative whole JSON number (not 720.0).
std::optional<std::uint64_t> whole(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v) return std::nullopt;
  // Must come before the signed test: is_number_integer is also true for unsigned values, and a
  // very large one would turn negative as int64.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::string title_of(const Value& object) {
  if (auto t = nonempty(object, "title")) {
    // Cleaning can leave nothing, for example from a title of only white space, so the fallback is
    // needed after it too.
    std::string cleaned = clean_title(*t);
    if (!cleaned.empty()) return cleaned;
  }
  return "Untitled video";
}

std::optional<std::string> upload_date(const Value& reply) {
  auto t = text(reply, "upload_date");
  // Expects eight digits, as in "20240115", which becomes "2024-01-15". Only the digits are
  // checked, not whether the month and day exist.
  if (!t || t->size() != 8) return std::nullopt;
  for (char c : *t)
    if (c < '0' || c > '9') return std::nullopt;
  return t->substr(0, 4) + "-" + t->substr(4, 2) + "-" + t->substr(6, 2);
}

std::vector<Caption> captions(const Value& reply) {
  std::vector<Caption> out;
  const Value* subtitles = member(reply, "subtitles");
  if (!subtitles || !subtitles->is_object()) return out;
  // The object's keys come in byte order.
  for (const auto& [code, tracks] : subtitles->items()) {
    // yt-dlp lists a stream's chat replay among the subtitles, but it is no caption language.
    if (code == "live_chat") continue;
    // The code stands in as the name unless the language's first track carries one; later tracks
    // are not looked at.
    std::string name = code;
    if (tracks.is_array() && !tracks.empty())
      if (auto n = text(tracks.front(), "name")) name = *n;
    out.push_back({code, std::move(name)});
  }
  return out;
}

std::vector<Entry> entries(const Value& reply) {
  std::vector<Entry> out;
  const Value* list = member(reply, "entries");
  if (!list || !list->is_array()) return out;
  for (const Value& e : *list) {
    auto url = text(e, "url");
    if (!url) url = text(e, "webpage_url");
    // An entry without an address could not be downloaded later, so it is left out of the list.
    if (!url) continue;
    out.push_back({std::move(*url), title_of(e), number(e, "duration")});
  }
  return out;
}

// -1, 0 or 1; numbers that do not compare (not a number) are equal.
int compare(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
int compare(const std::optional<double>& a, const std::optional<double>& b) {
  // A missing number ranks below every present one, and two missing ones are equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return compare(*a, *b);
}

// The greatest of `items` by `cmp`; of equals, the later one.
template <class Cmp>
const Value* greatest(const std::vector<const Value*>& items, Cmp cmp) {
  // Stays null for an empty list. The >= below lets a later equal item win, which suits yt-dlp's
  // order of formats from worst to best.
  const Value* best = nullptr;
  for (const Value* f : items)
    if (!best || cmp(*f, *best) >= 0) best = f;
  return best;
}

// What the quality choices are worked out from.
struct Formats {
  // These pointers look into the parsed reply, which must stay alive and unchanged while a Formats
  // is in use.
  std::vector<const Value*> video;
  const Value* sound = nullptr;  // the best sound-only format
};

Formats formats(const Value& reply) {
  Formats out;
  const Value* list = member(reply, "formats");
  if (!list || !list->is_array()) return out;
  std::vector<const Value*> sound;
  for (const Value& f : *list) {
    // A format counts as video unless its vcodec is "none", and as sound only if it has no video
    // but does have audio. The mhtml ones are storyboard images and belong to neither group.
    if (!is_text(f, "vcodec", "none")) {
      if (!is_text(f, "ext", "mhtml")) out.video.push_back(&f);
    } else if (!is_text(f, "acodec", "none")) {
      sound.push_back(&f);
    }
  }
  // The audio bitrate, or the total bitrate when a format does not give one.
  auto rate = [](const Value& f) {
    auto r = number(f, "abr");
    return r ? r : number(f, "tbr");
  };
  // The container outranks the bitrate: an m4a at 128 beats a webm at 160. Bitrate decides only
  // between two m4a formats or two others.
  out.sound = greatest(sound, [&](const Value& a, const Value& b) {
    const bool a_m4a = is_text(a, "ext", "m4a"), b_m4a = is_text(b, "ext", "m4a");
    if (a_m4a != b_m4a) return a_m4a ? 1 : -1;
    return compare(rate(a), rate(b));
  });
  return out;
}

// The size of what a quality fetches with no height above `limit` (none: no
// limit): its picture format, plus the best sound when that has none.
std::optional<std::uint64_t> estimate(const Formats& f, std::optional<std::uint64_t> limit) {
  std::vector<const Value*> kept;
  for (const Value* v : f.video) {
    auto h = whole(*v, "height");
    // A format of unknown height is kept under any limit, but ranks below those with a height.
    // With limit 720 and heights 480, 720 and 1080, the 720 one is chosen.
    if (!limit || !h || *h <= *limit) kept.push_back(v);
  }
  const Value* best = greatest(kept, [](const Value& a, const Value& b) {
    auto ha = whole(a, "height"), hb = whole(b, "height");
    if (ha != hb) return ha < hb ? -1 : 1;  // none ranks below every height
    return compare(number(a, "tbr"), number(b, "tbr"));
  });
  if (!best) return std::nullopt;
  auto own = size(*best);
  // A format that already carries sound is the whole download, so its own size is the answer.
  if (!is_text(*best, "acodec", "none")) return own;
  // Both sizes must be known, since a sum with one part missing would read as too small. A
  // 40,000,000 byte picture and 3,000,000 bytes of sound give 43,000,000.
  if (!own || !f.sound) return std::nullopt;
  auto sound = size(*f.sound);
  if (!sound) return std::nullopt;
  return *own + *sound;
}

std::vector<Choice> choices(const Value& reply, bool playlist) {
  // A flat playlist listing carries no formats for its videos, so the choices are fixed and have
  // no sizes.
  if (playlist)
    return {{Quality::P1080, "Up to 1080p video", ".mp4", std::nullopt},
            {Quality::P720, "Up to 720p video", ".mp4", std::nullopt},
            {Quality::Audio, "Audio only", ".m4a", std::nullopt}};
  const Formats f = formats(reply);
  std::vector<Choice> out;
  // The tallest known height, which decides both the labels and how many video choices there are.
  // It stays empty when no video format states one.
  std::optional<std::uint64_t> height;
  for (const Value* v : f.video)
    if (auto h = whole(*v, "height")) height = std::max(height.value_or(0), *h);
  if (f.video.empty()) {
  } else if (!height) {
    out.push_back({Quality::P1080, "Video", ".mp4", estimate(f, std::nullopt)});
  } else if (*height <= 720) {
    // One choice is enough here, as a second would fetch the same format. A tallest height of 480
    // gives "480p video".
    out.push_back({Quality::P720, fmt::format("{}p video", *height), ".mp4", estimate(f, 720)});
  } else {
    // The label never promises more than the 1080 limit: a height of 1440 shows "1080p video",
    // while 900 shows "900p video".
    out.push_back({Quality::P1080, fmt::format("{}p video", std::min<std::uint64_t>(*height, 1080)), ".mp4",
                   estimate(f, 1080)});
    out.push_back({Quality::P720, "720p video", ".mp4", estimate(f, 720)});
  }
  // Added in every case, even when no sound-only format was found; the size is then unknown.
  out.push_back({Quality::Audio, "Audio only", ".m4a", f.sound ? size(*f.sound) : std::nullopt});
  return out;
}

// ---- titles ------------------------------------------------------------------

bool is_counter_number(std::string_view word) {
  // Accepts forms such as "1.2K" and "3,400". The leading digit is required, so a word made only
  // of the letters K and M does not pass as a number.
  if (word.empty() || word.front() < '0' || word.front() > '9') return false;
  for (char c : word)
    if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == 'K' || c == 'k' || c == 'M' || c == 'm'))
      return false;
  return true;
}

bool is_counter_word(std::string_view word) {
  while (!word.empty() && word.back() == 's') word.remove_suffix(1);
  // Compared in the singular, because the loop above has removed any final "s"; capital letters do
  // not match.
  for (std::string_view w : {"reaction", "comment", "share", "view", "play", "like"})
    if (word == w) return true;
  return false;
}

// "1.2K views": a number and a counted thing.
bool is_counter(std::string_view piece) {
  // Exactly two words are required, so a real title such as "10 likes that changed me" is not
  // taken for a counter.
  const std::vector<std::string_view> words = unicode::words(piece);
  return words.size() == 2 && is_counter_number(words[0]) && is_counter_word(words[1]);
}

}  // namespace

// ---- records -------------------------------------------------------------------

void to_json(json::Ordered& j, const Caption& c) { j = json::Ordered{{"code", c.code}, {"name", c.name}}; }

void to_json(json::Ordered& j, const Choice& c) {
  j = json::Ordered::object();
  j["quality"] = c.quality;
  j["label"] = c.label;
  j["ext"] = c.ext;
  j["size_bytes"] = json::or_null(c.size_bytes);
}

void to_json(json::Ordered& j, const Entry& e) {
  j = json::Ordered::object();
  j["url"] = e.url;
  j["title"] = e.title;
  j["duration_s"] = json::or_null(e.duration_s);
}

// The key order here is also the array order: the positions used in read_record for Info must
// change together with it.
void to_json(json::Ordered& j, const Info& info) {
  j = json::Ordered::object();
  j["url"] = info.url;
  j["title"] = info.title;
  j["channel"] = json::or_null(info.channel);
  j["duration_s"] = json::or_null(info.duration_s);
  j["upload_date"] = json::or_null(info.upload_date);
  j["license"] = json::or_null(info.license);
  j["language"] = json::or_null(info.language);
  j["thumbnail"] = json::or_null(info.thumbnail);
  j["captions"] = info.captions;
  j["choices"] = info.choices;
  j["entries"] = info.entries;
}

void read_record(const json::Reader& r, Caption& out) {
  Fields f(r, "Caption", 2);
  out.code = f.get<std::string>(0, "code");
  out.name = f.get<std::string>(1, "name");
}

void read_record(const json::Reader& r, Choice& out) {
  Fields f(r, "Choice", 4);
  out.quality = f.get<Quality>(0, "quality");
  out.label = f.get<std::string>(1, "label");
  out.ext = f.get<std::string>(2, "ext");
  out.size_bytes = f.optional<std::uint64_t>(3, "size_bytes");
}

void read_record(const json::Reader& r, Entry& out) {
  Fields f(r, "Entry", 3);
  out.url = f.get<std::string>(0, "url");
  out.title = f.get<std::string>(1, "title");
  out.duration_s = f.optional<double>(2, "duration_s");
}

void read_record(const json::Reader& r, Info& out) {
  // captions, choices and entries are required and stand last, so an array must hold all 11 values
  // even though six earlier ones may be null.
  Fields f(r, "Info", 11);
  out.url = f.get<std::string>(0, "url");
  out.title = f.get<std::string>(1, "title");
  out.channel = f.optional<std::string>(2, "channel");
  out.duration_s = f.optional<double>(3, "duration_s");
  out.upload_date = f.optional<std::string>(4, "upload_date");
  out.license = f.optional<std::string>(5, "license");
  out.language = f.optional<std::string>(6, "language");
  out.thumbnail = f.optional<std::string>(7, "thumbnail");
  out.captions = f.get<std::vector<Caption>>(8, "captions");
  out.choices = f.get<std::vector<Choice>>(9, "choices");
  out.entries = f.get<std::vector<Entry>>(10, "entries");
}

// ---- the probe -------------------------------------------------------------------

void check_link(std::string_view url) {
  bool ok = (url.starts_with("https://") || url.starts_with("http://")) && url.size() >= 11;
  // utf8::next moves i past the character it reads, so the loop needs no step of its own; it ends
  // at the first white space.
  for (std::size_t i = 0; ok && i < url.size();) ok = !utf8::is_space(utf8::next(url, i));
  if (!ok) throw Error::message("That is not a link. Paste the full address, starting with https://.");
}

Info read_info(std::string_view url, bool playlist) {
  // Done first, so that text that is not a link never starts a process.
  check_link(url);
  // "--ignore-config" keeps the user's own yt-dlp settings from changing the output, "-J" prints
  // the whole result as one JSON document, and "--" ends the options, so the address cannot be
  // read as one.
  const process::Command cmd{ffmpeg::find_tool("yt-dlp"),
                             {"--no-update", "--ignore-config", "-J", "--flat-playlist",
                              playlist ? "--yes-playlist" : "--no-playlist", "--", std::string(url)},
                             {},
                             {}};
  const process::Output out = process::run(cmd);
  if (!out.success()) throw Error::message(explain(out.err));
  return parse_info(out.out);
}

Info parse_info(std::string_view reply_text) {
  const Value reply = json::parse(reply_text);
  Info info;
  if (auto u = nonempty(reply, "webpage_url"))
    info.url = *u;
  else if (auto o = nonempty(reply, "original_url"))
    info.url = *o;
  info.title = title_of(reply);
  info.channel = nonempty(reply, "channel");
  if (!info.channel) info.channel = nonempty(reply, "uploader");
  info.upload_date = upload_date(reply);
  info.license = nonempty(reply, "license");
  info.language = nonempty(reply, "language");
  // An address with any other scheme is dropped, which leaves thumbnail empty.
  if (auto t = text(reply, "thumbnail"); t && t->starts_with("https://")) info.thumbnail = *t;
  info.captions = captions(reply);

  if (is_text(reply, "_type", "playlist")) {
    info.entries = entries(reply);
    // The sum stays empty until some video states its length, so "unknown" differs from 0. Lengths
    // of 60, none and 90 give 150.
    for (const Entry& e : info.entries)
      if (e.duration_s) info.duration_s = info.duration_s.value_or(0) + *e.duration_s;
  } else {
    info.duration_s = number(reply, "duration");
  }
  // Decided by the entries found, not by "_type", so entries must be filled before this. A
  // playlist that yields none is treated like a single video.
  info.choices = choices(reply, !info.entries.empty());
  return info;
}

std::string clean_title(std::string_view title) {
  // Counters go first, then the site name. "1.2K views · 30 reactions | My film | Facebook"
  // becomes "My film | Facebook" and then "My film", while "Cats | Part 2" keeps its head because
  // "Cats" is no counter.
  std::string t(utf8::trim(title));
  constexpr std::string_view kBar = " | ";
  if (auto bar = t.find(kBar); bar != std::string::npos) {
    const std::string_view head = std::string_view(t).substr(0, bar);
    constexpr std::string_view kDot = " \u00B7 ";
    bool counters = true;
    for (std::size_t from = 0;;) {
      const auto dot = head.find(kDot, from);
      // Every piece between the dots must be a counter; a single other piece keeps the whole head.
      // The last piece has no dot after it and takes the rest.
      counters = counters && is_counter(utf8::trim(head.substr(from, dot == head.npos ? head.npos : dot - from)));
      if (dot == head.npos) break;
      from = dot + kDot.size();
    }
    // The new string is built in full before the assignment, which matters because the view it is
    // copied from points into t itself.
    if (counters) t = std::string(utf8::trim(std::string_view(t).substr(bar + kBar.size())));
  }
  constexpr std::string_view kSite = " | Facebook";
  while (t.ends_with(kSite)) t.resize(t.size() - kSite.size());
  return std::string(utf8::trim(t));
}

std::optional<std::uint64_t> size(const Value& format) {
  const Value* n = member(format, "filesize");
  // The exact size is often null in yt-dlp's replies, so the test is for a number and not just for
  // the key.
  if (!n || !n->is_number()) n = member(format, "filesize_approx");
  if (!n || !n->is_number()) return std::nullopt;
  // Tested before is_number_integer, which is true for unsigned values too and would turn every
  // whole size into 0.
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer()) return 0;  // negative
  return whole_number(n->get<double>());
}

}  // namespace varnelle::download::ytdlp
