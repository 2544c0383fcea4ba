// The link probe: whether a pasted text is a link, and what a link holds as
// yt-dlp reports it without downloading anything (title, channel, length,
// captions, the download choices with their sizes, a playlist's videos).
// The page gets the facts as an Info and sends the same record back to
// start the downloads.
// Thread-safe: no shared state; read_info blocks until yt-dlp has finished.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/download/request.hpp"

namespace varnelle::download::ytdlp {

struct Caption {
  std::string code;  // the site's language code ("en", "zh-Hans")
  std::string name;  // its display name, or the code
  bool operator==(const Caption&) const = default;
};

struct Choice {
  Quality quality = Quality::P720;
  std::string label;  // "720p video", "Audio only"
  std::string ext;    // ".mp4" or ".m4a"
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const Choice&) const = default;
};

// One video of a playlist.
struct Entry {
  std::string url;
  std::string title;  // cleaned, never empty
  std::optional<double> duration_s;
  bool operator==(const Entry&) const = default;
};

struct Info {
  std::string url;    // the page's address as yt-dlp reports it, or ""
  std::string title;  // cleaned, never empty
  std::optional<std::string> channel;
  std::optional<double> duration_s;  // a playlist's: the sum of its videos'
  std::optional<std::string> upload_date;  // "2024-01-15"
  std::optional<std::string> license;
  std::optional<std::string> language;
  std::optional<std::string> thumbnail;  // always an https address
  std::vector<Caption> captions;
  std::vector<Choice> choices;  // best first, sound only last
  std::vector<Entry> entries;   // empty for one video
  bool operator==(const Info&) const = default;
};

// Records as the page gets them: keys in field order, absent values as null.
void to_json(json::Ordered& j, const Caption& caption);
void to_json(json::Ordered& j, const Choice& choice);
void to_json(json::Ordered& j, const Entry& entry);
void to_json(json::Ordered& j, const Info& info);
// Each also accepts an array of its values in key order; optional values may
// be null or missing, other keys are ignored.
void read_record(const json::Reader& r, Caption& out);
void read_record(const json::Reader& r, Choice& out);
void read_record(const json::Reader& r, Entry& out);
void read_record(const json::Reader& r, Info& out);

// Accepts "http://" or "https://" (lower case) addresses of at least 11
// bytes without white space; throws the message "That is not a link. Paste
// the full address, starting with https://." otherwise.
void check_link(std::string_view url);

// Probes `url` with yt-dlp ("-J --flat-playlist"), listing a playlist's
// videos when `playlist`. Throws the link's message, Error::missing
// ("yt-dlp"), Error::io (it cannot start), a message explaining a failed run,
// or Error::json (its reply is not JSON).
Info read_info(std::string_view url, bool playlist);

// The facts in yt-dlp's JSON reply. Keys that are missing or of another type
// take their fallbacks; only text that is not JSON fails, as Error::json.
Info parse_info(std::string_view reply);

// A title without the reaction counters before " | " and without trailing
// " | Facebook"; may be empty.
std::string clean_title(std::string_view title);

// A format's size in whole bytes: "filesize", else "filesize_approx".
std::optional<std::uint64_t> size(const json::Value& format);

}  // namespace varnelle::download::ytdlp
