// yt-dlp's language: the argument list, progress lines, their note and
// fraction, the pacing of an older yt-dlp's lines, and failure texts.
#include <gtest/gtest.h>

#include "core/download/ytdlp.hpp"
#include "fakes/fake_program.hpp"
#include "support/temp_home.hpp"

namespace varnelle::download::ytdlp {
namespace {

using Strings = std::vector<std::string>;
using Stream = Progress::Stream;

// The expected lists below spell these values out: the film folder follows -P, the work folder
// follows temp:, the stem begins both -o names, and /usr/bin is where ffmpeg is looked for. A
// change here must be repeated there.
const Places kPlaces{"/lib/Clip", "/lib/Clip/.work/download-1", "clip", "/usr/bin"};
const std::string kTemplate(kProgressTemplate);

// The fixed true after the quality asks for the separate sound copy. It adds no argument to the
// lists below, because that copy is made by ffmpeg after the download.
Settings settings(Quality quality, bool captions, std::optional<Section> section = std::nullopt) {
  return {"https://example.com/v", "Clip", 12, {quality, true, captions, section, true}};
}

// Whole lists are compared, so order counts as well as content: an option moved within
// download_args fails here even if yt-dlp would read it the same way.
TEST(YtdlpArgs, BuildsTheListForEachQuality) {
  const Strings head{"--no-update", "--ignore-config", "--newline", "--progress-delta", "0.5", "--progress-template",
                     kTemplate, "--no-playlist", "--continue", "--write-info-json"};
  // The two -P values keep unfinished pieces in the work folder and put finished files in the film
  // folder. The -- ends the options, so a link that begins with a dash is still read as a link.
  const Strings tail{"--write-thumbnail", "--convert-thumbnails", "jpg", "-o", "clip.%(ext)s", "-o",
                     "thumbnail:clip.source-thumbnail.%(ext)s", "--ffmpeg-location", "/usr/bin", "-P", "/lib/Clip",
                     "-P", "temp:/lib/Clip/.work/download-1", "--", "https://example.com/v"};
  // Quality, captions and section change just the arguments between head and tail, so each case
  // below names that middle part alone.
  auto list = [&](Strings middle) {
    Strings all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };

  // Leaving out the third argument of download_args gives the list for a yt-dlp that knows
  // presets, the same as passing true.
  const Strings p720 = download_args(settings(Quality::P720, true), kPlaces);
  // Ten arguments in head, nine in the middle and fifteen in tail make 34.
  EXPECT_EQ(p720.size(), 34u);
  EXPECT_EQ(p720, list({"-t", "mp4", "-S", "res:720", "--write-subs", "--sub-langs", "en.*,zh.*", "--convert-subs",
                        "srt"}));
  EXPECT_EQ(download_args(settings(Quality::P1080, false), kPlaces), list({"-t", "mp4", "-S", "res:1080"}));
  // Sound only takes the first format that exists: AAC sound, then other sound, then a format with
  // both, from which -x takes the sound. The star marks a time range rather than a chapter name,
  // and the section's 60 is written without decimals, giving *12.5-60.
  EXPECT_EQ(download_args(settings(Quality::Audio, false, Section{12.5, 60}), kPlaces),
            list({"-f", "ba[acodec^=mp4a]/ba/b", "-x", "--audio-format", "m4a", "--download-sections", "*12.5-60"}));
}

// With false as the third argument the list must do without two options that an older yt-dlp would
// refuse: --progress-delta is dropped, and -t mp4 is replaced by the merge, remux and sort options
// written out. The res:720 sort stays a separate -S after them.
TEST(YtdlpArgs, SpellsOutThePresetForAnOlderYtdlp) {
  const Strings old = download_args(settings(Quality::P720, false), kPlaces, false);
  const Strings expected{"--no-update", "--ignore-config", "--newline", "--progress-template", kTemplate,
                         "--no-playlist", "--continue", "--write-info-json", "--merge-output-format", "mp4",
                         "--remux-video", "mp4", "-S", "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac", "-S",
                         "res:720", "--write-thumbnail", "--convert-thumbnails", "jpg", "-o", "clip.%(ext)s", "-o",
                         "thumbnail:clip.source-thumbnail.%(ext)s", "--ffmpeg-location", "/usr/bin", "-P",
                         "/lib/Clip", "-P", "temp:/lib/Clip/.work/download-1", "--", "https://example.com/v"};
  EXPECT_EQ(old, expected);
  // Sound only has no preset to spell out.
  Strings audio_new = download_args(settings(Quality::Audio, false), kPlaces, true);
  // Positions 3 and 4 hold --progress-delta and its 0.5. Without them the new list must equal the
  // old one. An argument added before them in download_args shifts these positions, and the wrong
  // pair would be erased.
  audio_new.erase(audio_new.begin() + 3, audio_new.begin() + 5);
  EXPECT_EQ(download_args(settings(Quality::Audio, false), kPlaces, false), audio_new);
}

// yt-dlp reads the -o value as a template in which a percent sign starts a field, so one in the
// stem must be doubled: 100%-clip becomes 100%%-clip, while the percent of %(ext)s stays single.
TEST(YtdlpArgs, KeepsAPercentInTheStemLiteral) {
  Places places = kPlaces;
  places.stem = "100%-clip";
  const Strings args = download_args(settings(Quality::P720, false), places);
  EXPECT_NE(std::find(args.begin(), args.end(), "100%%-clip.%(ext)s"), args.end());
}

// The answer is kept per program, so the help is not run again for each download. The fake
// programs add one x to a shared file at each start, which makes a second start visible.
TEST(YtdlpArgs, AsksAProgramOnceWhatItKnows) {
  const auto dir = testing::temp_dir("ytdlp");
  const std::string count = (dir / "asked").string();
  auto program = [&](const std::string& name, const std::string& help) {
    return fakes::write_program(dir, name, "echo x >> " + count + "\n[ \"$3\" = --help ] && echo '" + help + "'");
  };
  const auto both = program("new", "  --preset-alias PRESET\n  --progress-delta SECONDS");
  // This help names --progress-delta but not --preset-alias, so knowing one of the two is not
  // enough to count as modern.
  const auto one = program("old", "  --progress-template TEMPLATE\n  --progress-delta SECONDS");
  const auto broken = fakes::write_program(dir, "broken", "exit 3");
  EXPECT_TRUE(modern(both));
  EXPECT_TRUE(modern(both));
  EXPECT_FALSE(modern(one));
  // A program that fails, or that does not exist, counts as older and raises no error, so the
  // download can still be tried with the plainer list.
  EXPECT_FALSE(modern(broken));
  EXPECT_FALSE(modern(dir / "nothing"));
  // Three calls reached the counting programs, but there are two marks: one for new, asked twice,
  // and one for old. The broken program writes none.
  EXPECT_EQ(fakes::slurp(count), "x\nx\n");
}

// After the marker come the bytes done, the exact total, the estimated total, a field not used
// here, the seconds left, then the picture and sound codecs. NA means unknown. The bytes done must
// be a number or the line is no progress line, while fields missing at the end count as unknown.
TEST(YtdlpProgress, ReadsTemplateLines) {
  struct Case {
    const char* line;
    std::optional<Progress> progress;
  };
  // The exact total wins over the estimate, so 20 is taken and not 30, and the last member is true
  // just where the exact total was given. A stream is picture or sound alone when one codec is
  // none and the other is named; none beside NA, or none twice, stays Whole. Numbers are cut and
  // clamped, not refused: 7.5 gives 7, -4 gives 0, nan gives 0 and inf the largest value. A
  // doubled space makes the first field empty, so that line is refused.
  const Case cases[] = {
      {"VARNELLE 1048576 NA 5242880 NA 12 avc1.640028 none", Progress{1048576, 5242880, 12, Stream::PictureOnly}},
      {"VARNELLE 1048576 NA 5242880 NA 12 none mp4a.40.2", Progress{1048576, 5242880, 12, Stream::SoundOnly}},
      {"VARNELLE 10 20 30 1.5 NA avc1 mp4a", Progress{10, 20, std::nullopt, Stream::Whole, true}},
      {"VARNELLE 10 NA NA NA NA NA none", Progress{10, std::nullopt, std::nullopt, Stream::Whole}},
      {"VARNELLE 10 NA NA NA NA none none", Progress{10, std::nullopt, std::nullopt, Stream::Whole}},
      {"VARNELLE 2.9e3 +7.5 NA NA -4 NA NA", Progress{2900, 7, 0, Stream::Whole, true}},
      {"VARNELLE 12500000", Progress{12500000, std::nullopt, std::nullopt, Stream::Whole}},
      {"VARNELLE nan inf NA NA NA NA NA", Progress{0, UINT64_MAX, std::nullopt, Stream::Whole, true}},
      {"VARNELLE NA 10 NA NA NA NA NA", std::nullopt},
      {"VARNELLE  10 NA NA NA NA NA NA", std::nullopt},
      {"varnelle 10 NA NA NA NA NA NA", std::nullopt},
      {"VARNELLE", std::nullopt},
      {"[download] Destination: clip.mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress(c.line), c.progress) << c.line;
}

TEST(YtdlpProgress, WritesNotesAndFractions) {
  const Progress picture{1048576, 5242880, 12, Stream::PictureOnly};
  const Progress sound{1048576, 5242880, 12, Stream::SoundOnly};
  EXPECT_EQ(picture.note(), "1.0 of 5.2 MB \u00B7 about 12 seconds left");
  // For a video the picture fills the first 0.9 of the bar and the sound the rest. One fifth done
  // gives 0.2 * 0.9 = 0.18 for the picture and 0.9 + 0.2 * 0.1 = 0.92 for the sound. In a
  // sound-only download the same stream has the whole bar, so it gives 0.2.
  EXPECT_NEAR(picture.fraction(Quality::P720), 0.18, 1e-6);
  EXPECT_EQ(sound.note(), "Sound: 1.0 of 5.2 MB \u00B7 about 12 seconds left");
  EXPECT_NEAR(sound.fraction(Quality::P1080), 0.92, 1e-6);
  EXPECT_NEAR(sound.fraction(Quality::Audio), 0.2, 1e-6);

  const Progress no_total{12500000, std::nullopt, std::nullopt, Stream::Whole};
  EXPECT_EQ(no_total.note(), "12 MB");
  // Without a total there is nothing to divide by, so the bar stays at 0. A total of 0 is divided
  // as if it were 1, and the result is not capped: 5 bytes of 0 or of 1 both give 5.
  EXPECT_EQ(no_total.fraction(Quality::P720), 0.0f);
  EXPECT_EQ((Progress{5, 0, std::nullopt, Stream::Whole}).fraction(Quality::P720), 5.0f);
  EXPECT_EQ((Progress{5, 1, std::nullopt, Stream::Whole}).fraction(Quality::P720), 5.0f);

  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // A megabyte is a million bytes. Below 10,000,000 bytes one decimal is written, from there none,
  // so 9,999,999 rounds up to 10.0 MB while one byte more reads 10 MB. In a pair each number picks
  // its own form, as in 9.8 of 153 MB.
  for (const Size& s : {Size{0, "0.0 MB"}, Size{9999999, "10.0 MB"}, Size{10000000, "10 MB"},
                        Size{153000000, "153 MB"}, Size{9800000, "9.8 MB"}})
    EXPECT_EQ((Progress{s.bytes, std::nullopt, std::nullopt, Stream::Whole}).note(), s.text) << s.bytes;
  EXPECT_EQ((Progress{9800000, 153000000, 120, Stream::Whole}).note(), "9.8 of 153 MB \u00B7 about 2 minutes left");

  struct Eta {
    std::uint64_t seconds;
    const char* left;
  };
  // The cases sit on both sides of each change of unit: seconds below 60, rounded minutes below
  // 5400, then hours with one decimal. 89 seconds is 1.48 minutes and reads 1, 90 is 1.5 and reads
  // 2, and 5399 still reads 90 minutes.
  for (const Eta& e : {Eta{0, "a second"}, Eta{1, "a second"}, Eta{2, "2 seconds"}, Eta{59, "59 seconds"},
                       Eta{60, "1 minutes"}, Eta{89, "1 minutes"}, Eta{90, "2 minutes"}, Eta{5399, "90 minutes"},
                       Eta{5400, "1.5 hours"}, Eta{7200, "2.0 hours"}})
    EXPECT_EQ((Progress{0, std::nullopt, e.seconds, Stream::Whole}).note(),
              std::string("0.0 MB \u00B7 about ") + e.left + " left")
        << e.seconds;
}

// An older yt-dlp has no --progress-delta, so its lines are thinned out here. The time is passed
// in with each offer, so the test needs no waiting.
TEST(YtdlpProgress, PacesAnOlderYtdlpsLinesKeepingTheNewest) {
  using namespace std::chrono_literals;
  const Pacer::Clock::time_point t0{};
  auto line = [](std::uint64_t n) { return Progress{n, std::nullopt, std::nullopt, Stream::Whole}; };
  Pacer pacer(500ms);
  EXPECT_EQ(pacer.offer(line(1), t0), line(1));
  EXPECT_EQ(pacer.offer(line(2), t0 + 100ms), std::nullopt);
  EXPECT_EQ(pacer.offer(line(3), t0 + 400ms), std::nullopt);
  EXPECT_EQ(pacer.offer(line(4), t0 + 500ms), line(4));
  EXPECT_EQ(pacer.flush(), std::nullopt);
  EXPECT_EQ(pacer.offer(line(5), t0 + 600ms), std::nullopt);
  EXPECT_EQ(pacer.offer(line(6), t0 + 700ms), std::nullopt);
  EXPECT_EQ(pacer.flush(), line(6));
  EXPECT_EQ(pacer.flush(), std::nullopt);

  // A zero interval holds nothing back, even for two lines at the same instant.
  Pacer every(Pacer::Clock::duration::zero());
  EXPECT_EQ(every.offer(line(1), t0), line(1));
  EXPECT_EQ(every.offer(line(2), t0), line(2));
}

// The known failures are told apart by phrases in the last ERROR line. Other text is passed on
// after the ERROR: marks, the site and id in front and the dots at the end are taken off; a
// bracket that does not close is left as it stands.
TEST(YtdlpExplain, GivesEachFailureItsSentence) {
  struct Case {
    std::string err;
    std::string message;
  };
  const std::string quality = "That quality is not offered for this video. Choose another quality and add the link again.";
  const Case cases[] = {
      {"ERROR: [facebook] 123: Cannot parse data; please report this issue",
       "Facebook did not show this video to a signed-out visitor: it is private, for friends or a closed group only, "
       "or deleted. Only public Facebook videos can be downloaded."},
      {"ERROR: [youtube] abc: Private video. Video unavailable",
       "This video is private. Ask the uploader for a copy or for access, then retry."},
      {"ERROR: [youtube] abc: Video unavailable\nWARNING: something else",
       "This video is no longer available. Check the link plays in a browser; if it does not, it cannot be "
       "downloaded."},
      {"ERROR: Sign in to confirm your age", "This video is age-restricted, and YouTube shows it only to signed-in "
                                              "accounts. It cannot be downloaded here."},
      {"ERROR: Join this channel to get access", "This video is for channel members only. It cannot be downloaded here."},
      {"ERROR: Sign in to confirm you're not a bot", "YouTube asked to confirm this is not a bot. Wait an hour, then retry."},
      {"ERROR: HTTP Error 429: Too Many Requests",
       "YouTube is limiting downloads from this computer. Wait an hour, then retry."},
      {"ERROR: The uploader has not made this video available in your country. geo restricted",
       "This video is blocked in this country. It cannot be downloaded from here."},
      {"ERROR: Premieres in 3 hours",
       "This is a live stream or premiere that has not ended. Retry once it has finished."},
      {"ERROR: This video has been removed for copyright", "This video is no longer available. Check the link plays in a browser; if it "
                                       "does not, it cannot be downloaded."},
      {"ERROR: taken down: Copyright claim", "This video was taken down after a copyright claim. It cannot be downloaded."},
      {"ERROR: [youtube] x: Requested format is not available", quality},
      {"ERROR: 'abc' is not a valid URL", "That is not a link. Paste the full address, starting with https://."},
      {"ERROR: Unsupported URL: https://example.com",
       "This link is not a video page. Paste the link of the video itself."},
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found",
       "Nothing was found at this link. Check that it opens in a browser."},
      {"ERROR: [Errno 28] No space left on device",
       "The disk is full. Free some space, then retry; the download continues where it stopped."},
      {"ERROR: ffmpeg not found. Please install",
       "ffmpeg was not found, so the picture and sound could not be joined. Install ffmpeg, then retry."},
      {"ERROR: unable to download video data: HTTP ERROR 403: Forbidden",
       "The video site refused the download (403 Forbidden). This usually means yt-dlp is out of date. Update yt-dlp "
       "(`brew upgrade yt-dlp`), then retry."},
      {"ERROR: Read timed out.",
       "The connection dropped. Check the internet connection, then retry; the download continues where it stopped."},
      // The last ERROR line counts, whatever follows it.
      {"ERROR: Private video\nWARNING: retrying\n\n", "This video is private. Ask the uploader for a copy or for "
                                                      "access, then retry."},
      {"ERROR: Video unavailable\nERROR: [site] id: Some reason.\n",
       "yt-dlp stopped: Some reason. Retry; if it keeps failing, update yt-dlp."},
      {"ERROR:ERROR: Plain words here...\r\n", "yt-dlp stopped: Plain words here. Retry; if it keeps failing, update yt-dlp."},
      {"ERROR: [site no closing bracket: why", "yt-dlp stopped: [site no closing bracket: why. Retry; if it keeps failing, "
                                               "update yt-dlp."},
      {"ERROR: [site] no colon here.", "yt-dlp stopped: no colon here. Retry; if it keeps failing, update yt-dlp."},
      // Without an ERROR line, the last line that says something.
      {"Traceback (most recent call last):\n  boom\nWARNING: late\n",
       "yt-dlp stopped: boom. Retry; if it keeps failing, update yt-dlp."},
      {"", "yt-dlp stopped without saying why. Retry."},
      {" \n\t\nWARNING: a\nWARNING: b", "yt-dlp stopped without saying why. Retry."},
      {"error: lower case is not an error line\n",
       "yt-dlp stopped: error: lower case is not an error line. Retry; if it keeps failing, update yt-dlp."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.err), c.message) << c.err;
}

}  // namespace
}  // namespace varnelle::download::ytdlp
