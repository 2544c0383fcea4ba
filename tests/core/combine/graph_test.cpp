/*
 * Checks the text exchanged with ffmpeg: the graph that mixes voice, music and film sound, the two
 * loudnorm passes, the argument lists for measuring and exporting, and the statistics read back.
 * Most cases take base(), change a few settings and compare the whole string, so the order of
 * filters and arguments counts as much as their values. render() adds a film's length and codecs
 * to the settings, which lets the argument tests run without a media file. Only the last test
 * starts programs: first the ffmpeg found on the machine, then fake ones written into a folder of
 * its own.
 */
#include "core/combine/graph.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/media/helpers.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

// Each source passes through this before it is mixed, so that all reach amix with the same sample
// format, rate and layout.
const std::string kFmt = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

// The mix holds voice, music and original in that order, each as a gain in dB and a mute, and then
// the ducking flag. The three gains differ, so a graph that took one channel's gain for another
// would not match.
Settings base() {
  Settings s;
  s.video = "/f/film.mp4";
  s.voice = "/f/film.km.wav";
  s.mix = {{0, false}, {-3.5f, false}, {-6, false}, false};
  s.lufs = -16;
  s.out = "/f/film.km.mp4";
  return s;
}

// A float has to be written from its own shortest digits: 0.7f widened to double first would come
// out as 0.699999988 and more digits instead of 0.7.
TEST(CombineNumbers, AreShortestAndNeverExponents) {
  struct F { float value; const char* text; };
  const F floats[] = {{-16, "-16"}, {-3.5f, "-3.5"}, {0.7f, "0.7"}, {20, "20"}, {-1.5f, "-1.5"},
                      {1e-7f, "0.0000001"}, {-2.5e-6f, "-0.0000025"}, {1e20f, "100000000000000000000"}};
  for (const auto& f : floats) EXPECT_EQ(number(f.value), f.text) << f.text;
  struct D { double value; const char* text; };
  // Doubles near 1.2e17 are 16 apart, so the last literal is stored as 123456789012345680, which
  // is also the text expected.
  const D doubles[] = {{-23.54, "-23.54"}, {0.1, "0.1"}, {-70, "-70"}, {1.25e-8, "0.0000000125"},
                       {123456789012345678.0, "123456789012345680"}};
  for (const auto& d : doubles) EXPECT_EQ(number(d.value), d.text) << d.text;
}

// The graph's shape follows from the sources left after muting. A lone voice passes through anull
// merely to get the label [mix], and a mute drops the whole chain of its source instead of setting
// its volume to zero.
TEST(CombineGraph, MixesTheSourcesAsTheSettingsSay) {
  // The stream numbers follow the order of the inputs on the command line: film 0, voice 1, music
  // 2. apad makes the voice endless, so an amix with duration=first and the voice as its first
  // input does not stop at the last spoken word; the length comes from -t in the arguments.
  const std::string voice = "[1:a:0]" + kFmt + ",volume=0dB,apad[voice]";
  const std::string music = "[2:a:0]" + kFmt + ",volume=-3.5dB[music]";
  const std::string orig = "[0:a:0]" + kFmt + ",volume=-6dB[orig]";
  // sound says whether the film has an audio stream at all, which is separate from muting the
  // original.
  struct Case {
    const char* name;
    bool with_music, sound, duck, mute_voice, mute_music, mute_orig;
    std::int32_t offset;
    std::string graph;
  };
  // In the ducked case the voice is split because a filter output can feed only one input: [key]
  // drives the compressor that lowers the bed and [v] is the voice that is heard. normalize=0
  // keeps amix from scaling its inputs, so the gains stay as set. An offset of 250 becomes a delay
  // of 250 ms, while -1500 cuts the first 1.500 s and resets the timestamps, without which the
  // voice would still start late.
  const Case cases[] = {
      {"voice over the film's sound", false, true, false, false, false, false, 0,
       orig + ";" + voice + ";[voice][orig]amix=inputs=2:normalize=0:duration=first[mix]"},
      {"no film sound and no music", false, false, false, false, false, false, 0, voice + ";[voice]anull[mix]"},
      {"the original muted and ducking without a bed", false, true, true, false, false, true, 0,
       voice + ";[voice]anull[mix]"},
      {"two beds, ducked", true, true, true, false, false, false, 0,
       music + ";" + orig + ";[music][orig]amix=inputs=2:normalize=0[bed];" + voice +
           ";[voice]asplit=2[v][key];[bed][key]sidechaincompress=threshold=0.03:ratio=8:attack=20:release=400[ducked];"
           "[v][ducked]amix=inputs=2:normalize=0:duration=first[mix]"},
      {"music alone as the bed", true, false, false, false, false, false, 0,
       music + ";" + voice + ";[voice][music]amix=inputs=2:normalize=0:duration=first[mix]"},
      {"a muted voice over music", true, true, false, true, false, true, 0, music + ";[music]apad[mix]"},
      {"a delayed voice", false, false, false, false, false, false, 250,
       "[1:a:0]" + kFmt + ",adelay=250:all=1,volume=0dB,apad[voice];[voice]anull[mix]"},
      {"a voice cut at its start", false, false, false, false, false, false, -1500,
       "[1:a:0]" + kFmt + ",atrim=start=1.500,asetpts=PTS-STARTPTS,volume=0dB,apad[voice];[voice]anull[mix]"},
  };
  for (const auto& c : cases) {
    Settings s = base();
    if (c.with_music) s.music = "/f/film.music.wav";
    s.mix.duck = c.duck;
    s.mix.voice.mute = c.mute_voice;
    s.mix.music.mute = c.mute_music;
    s.mix.original.mute = c.mute_orig;
    s.offset_ms = c.offset;
    EXPECT_EQ(mix_graph(s, c.sound), c.graph) << c.name;
  }

  const std::string silent = "Every channel is muted, so the export would be silent. Unmute the Khmer voices.";
  // Only the voice is muted here. The original is not, but the film is said to have no sound, so
  // nothing is left to mix.
  Settings muted = base();
  muted.mix.voice.mute = true;
  EXPECT_EQ(error_text([&] { mix_graph(muted, false); }), silent);
  // Now all three sources exist and each is muted by its own flag, which has to end in the same
  // message.
  muted.music = "/f/m.wav";
  muted.mix.music.mute = true;
  muted.mix.original.mute = true;
  EXPECT_EQ(error_text([&] { mix_graph(muted, true); }), silent);
  // The extreme offset is written without overflow.
  Settings far = base();
  // The magnitude 2147483648 does not fit in 32 bits, so the sign has to be dropped in a wider
  // type; that many milliseconds are 2147483.648 s.
  far.offset_ms = std::numeric_limits<std::int32_t>::min();
  EXPECT_NE(mix_graph(far, false).find("atrim=start=2147483.648,"), std::string::npos);
}

TEST(CombineLoudness, FiltersReadAndKeepTheStatistics) {
  // The four input figures and the offset 0.02 go into the second pass. The output figures -16.02
  // and -1.5 and the type must not appear in the filter.
  const Loudness measured{-23.54, -4.5, 7.1, -34.0, -16.02, -1.5, 0.02, "dynamic"};
  // Without a measurement this is the first pass. The statistics file has a relative name, so it
  // lands in the folder ffmpeg runs in. aresample is needed because loudnorm puts out 192 kHz when
  // it works dynamically.
  EXPECT_EQ(loudnorm(std::nullopt, "measure.json.part", -16),
            "[mix]loudnorm=I=-16:TP=-1.5:LRA=20:print_format=json:stats_file=measure.json.part,aresample=48000[out]");
  // linear=true asks for one constant gain over the whole mix, which loudnorm can only work out
  // from the measured values given here.
  EXPECT_EQ(loudnorm(measured, "render-stats.json", -14.5f),
            "[mix]loudnorm=I=-14.5:TP=-1.5:LRA=20:measured_I=-23.54:measured_TP=-4.5:measured_LRA=7.1:"
            "measured_thresh=-34:offset=0.02:linear=true:print_format=json:stats_file=render-stats.json,"
            "aresample=48000[out]");
  // Without loudnorm's stats_file the statistics come on standard error.
  EXPECT_EQ(loudnorm(std::nullopt, "measure.json.part", -16, Stats::Log),
            "[mix]loudnorm=I=-16:TP=-1.5:LRA=20:print_format=json,aresample=48000,aformat=channel_layouts=stereo[out]");
  // The file name is still passed, but in this mode it must leave no trace in the filter.
  EXPECT_EQ(loudnorm(measured, "render-stats.json", -16, Stats::Log),
            "[mix]loudnorm=I=-16:TP=-1.5:LRA=20:measured_I=-23.54:measured_TP=-4.5:measured_LRA=7.1:"
            "measured_thresh=-34:offset=0.02:linear=true:print_format=json,aresample=48000,"
            "aformat=channel_layouts=stereo[out]");

  // loudnorm writes its figures as text, sometimes padded: " -4.50 " has to read as -4.5.
  // output_lra has no place in Loudness and is passed over.
  const std::string stats =
      R"({"input_i" : "-23.54", "input_tp" : " -4.50 ", "input_lra" : "7.10", "input_thresh" : "-34.00",)"
      R"( "output_i" : "-16.02", "output_tp" : "-1.50", "output_lra" : "6.0", "target_offset" : "0.02",)"
      R"( "normalization_type" : "dynamic"})";
  EXPECT_EQ(parse_loudness(stats), measured);
  // A type that is not text reads as an empty string, while a bad figure, as in the cases below,
  // is an error.
  json::Value no_type = json::parse(stats);
  no_type["normalization_type"] = 1;
  EXPECT_EQ(parse_loudness(no_type.dump()).normalization_type, "");

  // loudnorm reports a silent input as -inf, so a figure that cannot be used is explained to the
  // user as silence.
  const std::string silent =
      "The mix is silent, so its loudness cannot be measured. Check that the voice track has sound.";
  // A null value means that the key is taken out, not that it is set to null.
  struct Bad { const char* name; const char* key; json::Value value; };
  const Bad bads[] = {{"infinite", "input_i", "-inf"}, {"not a number", "input_tp", "nan"},
                      {"no number", "output_i", "loud"}, {"a number, not text", "output_tp", -1.5},
                      {"missing", "target_offset", nullptr}};
  for (const auto& b : bads) {
    json::Value broken = json::parse(stats);
    if (b.value.is_null())
      broken.erase(b.key);
    else
      broken[b.key] = b.value;
    EXPECT_EQ(error_text([&] { parse_loudness(broken.dump()); }), silent) << b.name;
  }
  EXPECT_EQ(error_text([] { parse_loudness("[1]"); }), silent);
  // Only the start is compared, since the rest is the JSON parser's own wording. Valid JSON of the
  // wrong shape, as above, counts as silence instead.
  EXPECT_EQ(error_text([] { parse_loudness("{"); }).rfind("could not read JSON: ", 0), 0u);

  // The last whole block of a standard error written at the information level.
  const std::string err =
      "[info] Stream mapping:\n[Parsed_loudnorm_0 @ 0x55] [info] \n{\n\t\"input_i\" : \"-1\"\n}\n"
      "[Parsed_loudnorm_6 @ 0x56] [info] \r\n{\r\n\t\"input_i\" : \"-2\"\r\n}\r\n{\n\t\"cut\" : 1\n";
  // The input holds a whole block with -1, a whole one with -2 and a third that never closes. The
  // second wins, and its carriage returns are dropped.
  EXPECT_EQ(stats_block(err), "{\n\t\"input_i\" : \"-2\"\n}\n");
  EXPECT_EQ(stats_block("[info] nothing\n"), std::nullopt);
}

// A null codec leaves the film without that stream. The 99.5 differs from the film's 100 s on
// purpose of the checks: the expected -t is 100.000, so the film sets the length.
Render render(Settings s, const char* video_codec = "h264", const char* audio_codec = "aac", double seconds = 100) {
  Render r{std::move(s), {}, 99.5};
  r.video.duration_s = seconds;
  if (video_codec) r.video.video_codec = video_codec;
  if (audio_codec) r.video.audio_codec = audio_codec;
  return r;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CombineArgs, MeasureAndExportAsTheSettingsSay) {
  // The measuring pass sends only the mix to the null muxer, which writes no file; /w/measure is
  // just the output name ffmpeg requires.
  EXPECT_EQ(joined(measure_args(render(base()), "F", "/w")),
            "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F -map [out] -t 100.000 -f null /w/measure");

  // The Khmer voice is the first audio stream and the default one, and the original comes second
  // with its disposition cleared, so players start with the Khmer voice.
  const std::string khmer = "-map [out] -c:a:0 aac -b:a:0 192k -metadata:s:a:0 language=khm -metadata:s:a:0 "
                            "title=Khmer -disposition:a:0 default";
  const std::string original = "-map 0:a:0 -c:a:1 {} -b:a:1 256k -metadata:s:a:1 title=Original -disposition:a:1 0";
  // A format string held in a variable has to go through fmt::runtime, because fmt checks plain
  // ones at compile time.
  const auto orig = [&](const char* codec) { return fmt::format(fmt::runtime(original), codec); };
  const std::string track = "-c:s mov_text -metadata:s:s:0 language=khm -metadata:s:s:0 title=Khmer "
                            "-disposition:s:0 default";
  const std::string tail = " -movflags +faststart -f mp4 /w/export.part.mp4";
  struct Case { const char* name; Settings settings; const char* video; const char* audio; double seconds; std::string args; };
  Settings hevc = base();
  Settings sample = base();
  sample.sample_from = 30;
  sample.music = "/f/m.wav";
  Settings late = base();
  // The start lies 200 s past the end of a 100 s film, so the length has to stop at 0.000 and not
  // go negative.
  late.sample_from = 300;
  Settings with_track = base();
  // The expected arguments name subs.srt and not this path, so the cues have to be in the folder
  // ffmpeg runs in under that name.
  with_track.subs = {Subs::Kind::Track, "/f/km.srt"};
  Settings music_track = with_track;
  music_track.music = "/f/m.wav";
  Settings burn = base();
  burn.subs = {Subs::Kind::Burn, "/f/km.srt"};
  Settings only = base();
  only.tracks = Tracks::KhmerOnly;
  Settings reencode = base();
  reencode.picture = Picture::Reencode;
  const std::string x264 = "-map [vout] -c:v libx264 -preset {} -crf 20 ";
  const auto encoded = [&](const char* preset) { return fmt::format(fmt::runtime(x264), preset); };
  // A sample from 30 of a 100 s film runs 70.000 s, and 12.3456 s is rounded to 12.346. The
  // subtitle input comes after the music, so its number is 2 without music and 3 with it. A film
  // without sound gets no second audio stream, even when both tracks are asked for.
  const Case cases[] = {
      {"copy with the original copied", base(), "h264", "aac", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F -map 0:v:0 -c:v copy " + khmer + " " + orig("copy") +
           " -t 100.000" + tail},
      {"hevc gains its tag; opus becomes AAC", hevc, "hevc", "opus", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F -map 0:v:0 -c:v copy -tag:v hvc1 " + khmer + " " +
           orig("aac") + " -t 100.000" + tail},
      {"eac3 is copied", base(), "av1", "eac3", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F -map 0:v:0 -c:v copy " + khmer + " " + orig("copy") +
           " -t 100.000" + tail},
      {"a sample seeks every input and encodes quickly", sample, "h264", "aac", 100,
       "-ss 30.000 -i /f/film.mp4 -ss 30.000 -i /f/film.km.wav -ss 30.000 -i /f/m.wav -filter_complex F " +
           encoded("veryfast") + khmer + " " + orig("copy") + " -t 70.000" + tail},
      {"a sample past the end", late, "h264", "aac", 100,
       "-ss 300.000 -i /f/film.mp4 -ss 300.000 -i /f/film.km.wav -filter_complex F " + encoded("veryfast") + khmer +
           " " + orig("copy") + " -t 0.000" + tail},
      {"a subtitle track is input 2 without music", with_track, "h264", nullptr, 100,
       "-i /f/film.mp4 -i /f/film.km.wav -i subs.srt -filter_complex F -map 0:v:0 -c:v copy " + khmer +
           " -map 2:s:0 " + track + " -t 100.000" + tail},
      {"and input 3 with it", music_track, "h264", "aac", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -i /f/m.wav -i subs.srt -filter_complex F -map 0:v:0 -c:v copy " + khmer +
           " " + orig("copy") + " -map 3:s:0 " + track + " -t 100.000" + tail},
      {"a burn encodes and adds no track", burn, "prores", "aac", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F " + encoded("medium") + khmer + " " + orig("copy") +
           " -t 100.000" + tail},
      {"Khmer only", only, "h264", "aac", 100,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F -map 0:v:0 -c:v copy " + khmer + " -t 100.000" + tail},
      {"re-encoded", reencode, "h264", "mp3", 12.3456,
       "-i /f/film.mp4 -i /f/film.km.wav -filter_complex F " + encoded("medium") + khmer + " " + orig("copy") +
           " -t 12.346" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(export_args(render(c.settings, c.video, c.audio, c.seconds), "F", "/w")), c.args) << c.name;

  // The picture chain follows the loudness filter when the picture is encoded anew.
  EXPECT_EQ(export_filter(render(base()), "G", "N"), "G;N");
  // The height is capped and never raised: 2160 lines become 1080, while 720 stay 720. -2 keeps
  // the proportions with an even width, which yuv420p needs, and the quotes stop the comma inside
  // min() from ending the filter.
  EXPECT_EQ(export_filter(render(reencode), "G", "N"), "G;N;[0:v:0]scale=-2:'min(1080,ih)',format=yuv420p[vout]");
  EXPECT_EQ(export_filter(render(burn), "G", "N"),
            "G;N;[0:v:0]scale=-2:'min(1080,ih)',subtitles=subs.srt:force_style='FontName=Noto Sans Khmer,"
            "FontSize=22',format=yuv420p[vout]");

  // Only the five codecs an .mp4 holds are copied.
  for (const char* codec : {"h264", "hevc", "av1", "vp9", "mpeg4"})
    EXPECT_EQ(error_text([&] { check_picture(render(base(), codec)); }), "no error") << codec;
  EXPECT_EQ(error_text([&] { check_picture(render(base(), "prores")); }),
            "The picture is prores, which an .mp4 cannot hold as it is. Choose Re-encode under Picture.");
  // Codec names are compared with their case, so H264 is refused where h264 is copied.
  EXPECT_EQ(error_text([&] { check_picture(render(base(), "H264")); }).substr(0, 19), "The picture is H264");
  EXPECT_EQ(error_text([&] { check_picture(render(reencode, "prores")); }), "no error");
  // A sample is always encoded anew, so a codec that could not be copied does not matter, although
  // the picture setting is still the one from base().
  EXPECT_EQ(error_text([&] { check_picture(render(sample, "prores")); }), "no error");
}

// The first two checks describe the ffmpeg on the machine, so their answers belong to that build.
// Those after them depend only on what the fake programs print.
TEST(CombineFfmpeg, KnowsWhatTheInstalledFfmpegCanDo) {
  // Debian's ffmpeg 5.1 burns subtitles but has no loudnorm stats_file.
  EXPECT_TRUE(can_burn());
  EXPECT_EQ(stats_mode(ffmpeg::find_tool("ffmpeg")), Stats::Log);

  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  struct Case { const char* listing; bool burns; };
  // Only a filter named subtitles counts. The third listing has the word in a description and the
  // fourth has it without the flags column in front. The doubled backslash leaves the newline for
  // the shell's printf to make.
  const Case cases[] = {
      {" ... ass               V->V       Render ASS subtitles\\n ... subtitles         V->V       Render text", true},
      {" ... subtitles\\n", true},
      {" ... ass               V->V       Render subtitles onto input video\\n", false},
      {"subtitles first\\n", false},
  };
  for (const auto& c : cases) {
    // The program exits with 1, yet its listing still has to count. It is rewritten at the same
    // path each round, so can_burn() must not remember an earlier answer.
    fakes::write_program(bin, "ffmpeg", std::string("printf '") + c.listing + "'; exit 1");
    EXPECT_EQ(can_burn(), c.burns) << c.listing;
  }
  fakes::write_program(bin, "ffmpeg", "echo '   stats_file        <string>     ..F.A...... set stats output file'");
  EXPECT_EQ(stats_mode(bin / "ffmpeg"), Stats::File);
  // The program no longer mentions stats_file, but the path was asked about before and keeps its
  // answer. A check that needs another answer needs another path.
  fakes::write_program(bin, "ffmpeg", "exit 0");
  EXPECT_EQ(stats_mode(bin / "ffmpeg"), Stats::File) << "remembered per path";

  fs::remove(bin / "ffmpeg");
  // With the fake removed and PATH leading to an empty folder no ffmpeg is found, which has to
  // give false and not an exception.
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_FALSE(can_burn());
}

}  // namespace
}  // namespace varnelle::combine
