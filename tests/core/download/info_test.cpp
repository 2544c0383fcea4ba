// The link probe's pure parts: the link test, reading yt-dlp's JSON reply,
// titles, and the Info record the page gets and sends back.
#include <gtest/gtest.h>

#include "core/download/info.hpp"
#include "support/error_text.hpp"

namespace varnelle::download::ytdlp {
namespace {

using testing::error_text;
// Compared as a whole sentence, so a new wording in check_link has to be repeated here.
constexpr const char* kNotALink = "That is not a link. Paste the full address, starting with https://.";

TEST(YtdlpLink, AcceptsOnlyWholeWebAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"http://a.bc", true},       {"https://abc", true},          {"https://ab", false},
      {"HTTPS://example.com", false}, {"https://exa mple.com", false}, {"https://example.com\n", false},
      {"https://example.com\u00A0", false}, {"https://example.com\u3000x", false}, {"ftp://example.com", false},
      {"", false},                 {"https://example.com/watch?v=1&t=2", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text([&] { check_link(c.url); }), c.ok ? "no error" : kNotALink) << c.url;
}

TEST(YtdlpTitle, RemovesCountersAndTheSiteName) {
  struct Case {
    std::string title;
    std::string clean;
  };
  // The first piece goes only if each part between the middle dots is a number and one known
  // counter word in lower case; an empty part, a capital or an extra word keeps the whole piece.
  // The site name is removed from the end as often as it repeats, but only after a separator:
  // "1.2K views | Facebook" loses its counter first, and the "Facebook" that is left is then the
  // whole title and stays.
  const Case cases[] = {
      {"1.2K views \u00B7 56 reactions | Trip to the sea | Facebook", "Trip to the sea"},
      {"  3,400 likes | Hello  ", "Hello"},
      {"2M plays \u00B7 12 comments \u00B7 9 shares | A | B", "A | B"},
      {"Holiday | Facebook | Facebook", "Holiday"},
      {"News | today", "News | today"},
      {"12 Views | Capitalised", "12 Views | Capitalised"},
      {"12 views \u00B7 | Empty piece", "12 views \u00B7 | Empty piece"},
      {"12 viewers | Not a counter", "12 viewers | Not a counter"},
      {"12 big views | Three words", "12 big views | Three words"},
      {"1.2K views | Facebook", "Facebook"},
      {" \t ", ""},
      {"Plain title", "Plain title"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.title), c.clean) << c.title;
}

TEST(YtdlpInfo, ReadsASingleVideo) {
  // The reply mixes usable formats with ones that must not win, such as the mhtml entry with
  // height 9999 and the 2160 picture. None of them may show up in the choices.
  const Info info = parse_info(R"({
    "webpage_url": "https://example.com/watch?v=1", "original_url": "https://ex.com/1",
    "title": "1.2K views | Trip", "channel": "", "uploader": "Sam", "duration": 212,
    "upload_date": "20240115", "license": "CC BY", "language": "en",
    "thumbnail": "http://example.com/t.jpg",
    "subtitles": {"zh-Hans": [{"name": "Chinese", "ext": "vtt"}], "en": [{"ext": "vtt"}], "live_chat": [{}],
                  "fr": [], "de": [{"name": ""}]},
    "formats": [
      {"format_id": "mhtml", "ext": "mhtml", "height": 9999},
      {"format_id": "a1", "vcodec": "none", "acodec": "opus", "ext": "webm", "abr": 160, "filesize": 1},
      {"format_id": "a2", "vcodec": "none", "acodec": "mp4a", "ext": "m4a", "abr": 128, "filesize": 7},
      {"format_id": "a3", "vcodec": "none", "acodec": "mp4a", "ext": "m4a", "abr": 128,
       "filesize": null, "filesize_approx": 5000000.7},
      {"format_id": "v2160", "vcodec": "vp9", "acodec": "none", "height": 2160, "filesize": 900},
      {"format_id": "v1080a", "vcodec": "avc1", "acodec": "none", "height": 1080, "tbr": 900, "filesize": 1},
      {"format_id": "v1080b", "vcodec": "avc1", "acodec": "none", "height": 1080, "tbr": 2000, "filesize": 100000000},
      {"format_id": "v720", "vcodec": "avc1", "acodec": "mp4a", "height": 720, "filesize_approx": 30000000},
      {"format_id": "v720s", "vcodec": "avc1", "acodec": "none", "height": 720.0, "tbr": 99999, "filesize": 5}
    ]})");
  // webpage_url wins over original_url when both are given.
  EXPECT_EQ(info.url, "https://example.com/watch?v=1");
  EXPECT_EQ(info.title, "Trip");
  // An empty channel counts as none, so the uploader takes its place.
  EXPECT_EQ(info.channel, "Sam");
  EXPECT_EQ(info.duration_s, 212.0);
  EXPECT_EQ(info.upload_date, "2024-01-15");
  EXPECT_EQ(info.license, "CC BY");
  EXPECT_EQ(info.language, "en");
  // The thumbnail is dropped because its address is plain http; the playlist test below shows an
  // https one being kept.
  EXPECT_EQ(info.thumbnail, std::nullopt);
  // Captions come sorted by code, without live_chat. The name is that of the first listed file:
  // "en" has none and falls back to its code, as does "fr" with its empty list, while the name of
  // "de" is present but empty and stays empty.
  EXPECT_EQ(info.captions, (std::vector<Caption>{{"de", ""}, {"en", "en"}, {"fr", "fr"}, {"zh-Hans", "Chinese"}}));
  // 1080: the better 1080 picture (by bitrate) plus the later of the equal
  // m4a sounds (its approximate size without the fraction). 720: the 720
  // picture with its own sound, since a height written 720.0 counts as none.
  const std::vector<Choice> choices{{Quality::P1080, "1080p video", ".mp4", 105000000},
                                    {Quality::P720, "720p video", ".mp4", 30000000},
                                    {Quality::Audio, "Audio only", ".m4a", 5000000}};
  // The sizes add up as 100000000 for v1080b plus 5000000 for a3, giving 105000000. v720 brings
  // its own sound, so its 30000000 stands alone.
  EXPECT_EQ(info.choices, choices);
  EXPECT_TRUE(info.entries.empty());
}

TEST(YtdlpInfo, WorksOutChoicesFromTheFormats) {
  struct Case {
    const char* name;
    std::string formats;
    std::vector<Choice> choices;
  };
  // Audio is offered in each case here, even when no sound format is known; then the size is
  // simply unknown.
  const Choice audio_unknown{Quality::Audio, "Audio only", ".m4a", std::nullopt};
  // With nothing above 480 lines, the one picture choice keeps the 720 quality but its label tells
  // the real height. A picture that names no acodec counts as having sound, so its size of 10
  // needs no addition, whereas a silent picture with no sound format to add has an unknown size.
  // The size always belongs to the format that wins: the picture with tbr 5 beats the one without
  // a rate, and the other's 10 is not borrowed. A negative size becomes 0.
  const Case cases[] = {
      {"at most 480 lines", R"([{"height": 480, "filesize": 10}, {"height": 240}])",
       {{Quality::P720, "480p video", ".mp4", 10}, audio_unknown}},
      {"no heights", R"([{"url": "x", "filesize": 10}])", {{Quality::P1080, "Video", ".mp4", 10}, audio_unknown}},
      {"only sound", R"([{"vcodec": "none", "acodec": "aac", "filesize_approx": 3}])",
       {{Quality::Audio, "Audio only", ".m4a", 3}}},
      {"none at all", "[]", {audio_unknown}},
      {"a picture without sound and no sound format", R"([{"height": 1080, "acodec": "none", "filesize": 10}])",
       {{Quality::P1080, "1080p video", ".mp4", std::nullopt}, {Quality::P720, "720p video", ".mp4", std::nullopt},
        audio_unknown}},
      {"the best picture has no size", R"([{"height": 720, "filesize": 10}, {"height": 720, "tbr": 5}])",
       {{Quality::P720, "720p video", ".mp4", std::nullopt}, audio_unknown}},
      {"an m4a beats a higher rate",
       R"([{"vcodec": "none", "ext": "webm", "abr": 300, "filesize": 1}, {"vcodec": "none", "ext": "m4a", "tbr": 50, "filesize": 2}, {"vcodec": "none", "ext": "m4a", "filesize": 3}])",
       {{Quality::Audio, "Audio only", ".m4a", 2}}},
      {"sizes out of range", R"([{"vcodec": "none", "filesize": -5}])", {{Quality::Audio, "Audio only", ".m4a", 0}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_info(R"({"formats": )" + c.formats + "}").choices, c.choices) << c.name;
}

TEST(YtdlpInfo, ReadsAPlaylist) {
  // The four entries differ in their links: "Lost" has none and is dropped, the third has only
  // webpage_url, and the last has an empty url, which still counts as a link here.
  const Info info = parse_info(R"({
    "_type": "playlist", "title": "", "duration": 9999, "original_url": "https://example.com/list",
    "thumbnail": "https://example.com/t.jpg", "upload_date": "2024-01-15",
    "entries": [
      {"url": "https://example.com/1", "title": "One", "duration": 60},
      {"title": "Lost"},
      {"webpage_url": "https://example.com/3", "title": "  ", "duration": 30.5},
      {"url": "", "title": "Empty link"}
    ]})");
  EXPECT_EQ(info.url, "https://example.com/list");
  // An empty title, or one of blanks only as in the third entry, becomes the fallback text.
  EXPECT_EQ(info.title, "Untitled video");
  EXPECT_EQ(info.thumbnail, "https://example.com/t.jpg");
  // A playlist has no upload date of its own, even if the reply gives one.
  EXPECT_EQ(info.upload_date, std::nullopt);
  // The length is the sum over the kept entries, 60 + 30.5 = 90.5. The reply's own 9999 is
  // ignored, and an entry without a length adds nothing.
  EXPECT_EQ(info.duration_s, 90.5);
  EXPECT_EQ(info.entries, (std::vector<Entry>{{"https://example.com/1", "One", 60},
                                              {"https://example.com/3", "Untitled video", 30.5},
                                              {"", "Empty link", std::nullopt}}));
  // The entries carry no formats to choose from, so a playlist gets three fixed choices: the
  // heights are upper limits and the sizes unknown.
  EXPECT_EQ(info.choices, (std::vector<Choice>{{Quality::P1080, "Up to 1080p video", ".mp4", std::nullopt},
                                               {Quality::P720, "Up to 720p video", ".mp4", std::nullopt},
                                               {Quality::Audio, "Audio only", ".m4a", std::nullopt}}));

  // A playlist without videos reads as one video, without a length.
  const Info empty = parse_info(R"({"_type": "playlist", "duration": 50, "entries": [{"title": "no link"}]})");
  EXPECT_TRUE(empty.entries.empty());
  // The reply's 50 is not used as the length either, although no entry is left to add up.
  EXPECT_EQ(empty.duration_s, std::nullopt);
  EXPECT_EQ(empty.choices, (std::vector<Choice>{{Quality::Audio, "Audio only", ".m4a", std::nullopt}}));
}

TEST(YtdlpInfo, GivesFallbacksForOddReplies) {
  // A value of the wrong type is treated like a missing one: a number as title, text as duration,
  // a list of subtitles, an object of formats. One odd field must not cost the user the whole
  // reply.
  const Info info = parse_info(R"({"title": 5, "duration": "12", "upload_date": "2024011", "subtitles": [],
                                   "formats": {}, "webpage_url": ""})");
  EXPECT_EQ(info.url, "");
  EXPECT_EQ(info.title, "Untitled video");
  EXPECT_EQ(info.duration_s, std::nullopt);
  EXPECT_EQ(info.upload_date, std::nullopt);
  EXPECT_TRUE(info.captions.empty());
  // A date needs exactly eight digits; these have a wrong length or a letter as the eighth
  // character.
  for (const char* date : {"2024-1-15", "2024011a", "202401150"})
    EXPECT_EQ(parse_info(std::string(R"({"upload_date": ")") + date + "\"}").upload_date, std::nullopt) << date;
  // JSON of the wrong shape still gives an Info full of fallbacks, but text that is not JSON at
  // all throws.
  EXPECT_EQ(parse_info("[]").title, "Untitled video");
  EXPECT_EQ(error_text([] { parse_info(""); }).rfind("could not read JSON: ", 0), 0u);
}

TEST(YtdlpInfo, TravelsToThePageAndBack) {
  Info info;
  info.url = "https://example.com/v";
  info.title = "Clip";
  info.duration_s = 212;
  info.captions = {{"en", "English"}};
  info.choices = {{Quality::P720, "720p video", ".mp4", 10}, {Quality::Audio, "Audio only", ".m4a", std::nullopt}};
  info.entries = {{"https://example.com/1", "One", std::nullopt}};
  // Ordered keeps the keys in the order they are written, so the text can be compared literally.
  const std::string text = json::compact(json::Ordered(info));
  EXPECT_EQ(text,
            R"({"url":"https://example.com/v","title":"Clip","channel":null,"duration_s":212.0,"upload_date":null,)"
            R"("license":null,"language":null,"thumbnail":null,"captions":[{"code":"en","name":"English"}],)"
            R"("choices":[{"quality":"720","label":"720p video","ext":".mp4","size_bytes":10},)"
            R"({"quality":"audio","label":"Audio only","ext":".m4a","size_bytes":null}],)"
            R"("entries":[{"url":"https://example.com/1","title":"One","duration_s":null}]})");
  // Reading back must also restore the empty optionals from their nulls.
  EXPECT_EQ(json::read<Info>(text), info);

  // Values in key order stand in for an object; optional values may be left out.
  const Info listed = json::read<Info>(
      R"(["https://example.com/v","Clip",null,212,null,null,null,null,[["en","English"]],)"
      R"([["720","720p video",".mp4",10],{"quality":"audio","label":"Audio only","ext":".m4a"}],)"
      R"([["https://example.com/1","One"]]])");
  // The second choice leaves out size_bytes and the entry its duration_s; both read as empty, so
  // the record equals the one above. In a list the place stands for the key, so the unset values
  // in the middle have to be written as null.
  EXPECT_EQ(listed, info);

  // In turn: the required title is missing, "480" is not a known quality, and the list ends before
  // its required values.
  for (const char* bad : {R"({"url":"u","captions":[],"choices":[],"entries":[]})",
                          R"({"url":"u","title":"t","captions":[],"choices":[{"quality":"480","label":"l","ext":"e"}],"entries":[]})",
                          R"(["u","t"])"})
    EXPECT_NE(error_text([&] { json::read<Info>(bad); }), "no error") << bad;
}

}  // namespace
}  // namespace varnelle::download::ytdlp
