/*
 * Checks how the combine settings travel between JSON and the Settings record, which inputs are
 * refused and in what words, and how sibling file paths are derived. The JSON tests mostly start
 * from one complete record, which record() alters by the few keys a case is about and read() then
 * parses. What was read is compared as a whole record, written out again and read once more, so a
 * field lost in either direction shows up as a difference. The path tests need no record and
 * compare plain results.
 */
#include "core/combine/settings.hpp"

#include <gtest/gtest.h>

#include "support/error_text.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

// Whole numbers stand here for float fields on purpose: 0 and -6 must read as floats and are
// written back as 0.0 and -6.0.
constexpr const char* kMix =
    R"({"voice":{"db":0,"mute":false},"music":{"db":-3.5,"mute":false},"original":{"db":-6,"mute":true},"duck":true})";

// A whole record with `extra` keys merged over it (null removes a key).
std::string record(const std::string& extra = "{}") {
  // The base has nine of the twelve keys. Leaving out music, split_music and sample_from lets a
  // plain record() show their defaults.
  json::Value base = json::parse(std::string(R"({"video":"/f/film.mp4","voice":"/f/film.km.wav","mix":)") + kMix +
                                 R"(,"lufs":-16,"offset_ms":-250,"picture":"copy","tracks":"khmer_only","subs":"none","out":"/f/film.km.mp4"})");
  const json::Value changes = json::parse(extra);
  // The merge is shallow: a new "mix" replaces the whole object, so a case that spoils one channel
  // must spell out the others too.
  for (const auto& [key, value] : changes.items()) {
    // These three keys keep a literal null, because the tests need to send one: it is accepted for
    // music and sample_from but refused for split_music, which may be absent yet not null.
    if (value.is_null() && key != "music" && key != "sample_from" && key != "split_music")
      base.erase(key);
    else
      base[key] = value;
  }
  return base.dump();
}

Settings read(const std::string& text) { return json::read<Settings>(text); }

TEST(CombineSettings, ReadsTheRecordWithItsDefaultsAndWritesItBackWhole) {
  // The unknown key "title" must be skipped, not refused.
  const Settings s = read(record(R"({"title":"ignored"})"));
  EXPECT_EQ(s.video, "/f/film.mp4");
  EXPECT_FALSE(s.music);
  EXPECT_FALSE(s.split_music);
  EXPECT_FALSE(s.sample_from);
  EXPECT_EQ(s.mix.music, (Channel{-3.5f, false}));
  EXPECT_TRUE(s.mix.original.mute);
  EXPECT_TRUE(s.mix.duck);
  EXPECT_EQ(s.lufs, -16.0f);
  EXPECT_EQ(s.offset_ms, -250);
  EXPECT_EQ(s.picture, Picture::Copy);
  EXPECT_EQ(s.tracks, Tracks::KhmerOnly);
  EXPECT_EQ(s.subs, Subs{});
  EXPECT_FALSE(s.subs_path());

  // Nulls are missing values; unit variants may come as one-key objects.
  EXPECT_EQ(read(record(R"({"music":null,"sample_from":null})")), s);
  const Settings variants = read(record(
      R"({"picture":{"reencode":null},"tracks":{"khmer_and_original":null},"subs":{"burn":"/f/km.srt"},"music":"/f/m.wav","sample_from":30,"split_music":true})"));
  EXPECT_EQ(variants.picture, Picture::Reencode);
  EXPECT_EQ(variants.tracks, Tracks::KhmerAndOriginal);
  EXPECT_EQ(variants.subs, (Subs{Subs::Kind::Burn, "/f/km.srt"}));
  EXPECT_EQ(variants.subs_path(), fs::path("/f/km.srt"));
  EXPECT_EQ(variants.sample_from, 30.0);
  EXPECT_EQ(read(record(R"({"subs":{"none":null}})")).subs, Subs{});
  EXPECT_EQ(read(record(R"({"subs":{"track":"/f/a.srt"}})")).subs, (Subs{Subs::Kind::Track, "/f/a.srt"}));

  // All twelve keys, sorted, absent values as null, floats widened exactly.
  Settings odd = s;
  // -14.3 has no exact float. Widened to double it is -14.300000190734863, and that longer text is
  // what reads back to the same float.
  odd.lufs = -14.3f;
  EXPECT_EQ(json::compact(to_value(odd)),
            R"({"lufs":-14.300000190734863,"mix":{"duck":true,"music":{"db":-3.5,"mute":false},)"
            R"("original":{"db":-6.0,"mute":true},"voice":{"db":0.0,"mute":false}},"music":null,"offset_ms":-250,)"
            R"("out":"/f/film.km.mp4","picture":"copy","sample_from":null,"split_music":false,"subs":"none",)"
            R"("tracks":"khmer_only","video":"/f/film.mp4","voice":"/f/film.km.wav"})");
  for (const Settings& again : {s, variants, odd}) {
    json::Document doc{to_value(again)};
    EXPECT_EQ(doc.reader().as<Settings>(), again);
  }

  // Arrays of the values in field order.
  EXPECT_EQ(read(R"(["/f/film.mp4","/f/film.km.wav",null,false,[[0,false],[-3.5,false],[-6,true],true],-16,-250,"copy","khmer_only","none",null,"/f/film.km.mp4"])"),
            s);
}

TEST(CombineSettings, RefusesWhatDoesNotFit) {
  struct Case { std::string text; std::string error; };
  // Some cases hold two faults and fix which one is reported. With out and lufs both missing, lufs
  // is named, as it comes first in field order; a repeated video is reported before the fields
  // that are missing. 2147483648 is one more than an i32 can hold.
  const Case cases[] = {
      {record(R"({"video":null})"), "missing field `video`"},
      {record(R"({"out":null,"lufs":null})"), "missing field `lufs`"},
      {record(R"({"mix":{"voice":{"db":0,"mute":false},"music":{"db":0,"mute":false},"original":{"db":0,"mute":false}}})"),
       "missing field `duck`"},
      {record(R"({"mix":{"voice":{"db":0},"music":{"db":0,"mute":false},"original":{"db":0,"mute":false},"duck":false}})"),
       "missing field `mute`"},
      {record(R"({"split_music":null})"), "invalid type: null, expected a boolean"},
      {record(R"({"offset_ms":12.5})"), "invalid type: floating point `12.5`, expected i32"},
      {record(R"({"offset_ms":2147483648})"), "invalid value: integer `2147483648`, expected i32"},
      {record(R"({"lufs":"-16"})"), "invalid type: string \"-16\", expected f32"},
      {record(R"({"subs":"track"})"), "invalid type: unit variant, expected newtype variant"},
      {record(R"({"subs":{"track":"/a.srt","burn":"/a.srt"}})"), "map with a single key"},
      {record(R"({"subs":"all"})"), "unknown variant `all`, expected one of `none`, `track`, `burn`"},
      {record(R"({"subs":{"track":null}})"), "invalid type: null, expected path string"},
      {record(R"({"picture":"keep"})"), "unknown variant `keep`, expected `copy` or `reencode`"},
      {record(R"({"picture":{"copy":1}})"), "expected unit variant"},
      {record(R"({"tracks":3})"), "expected enum Tracks"},
      {R"(["/f/film.mp4","/f/film.km.wav"])", "invalid length 2, expected struct Settings with 12 elements"},
      {R"({"video":"/a","video":"/b"})", "duplicate field `video`"},
  };
  for (const auto& c : cases) {
    const std::string text = error_text([&] { read(c.text); });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("could not read JSON: ", 0), 0u) << c.text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.text << " → " << text;
  }
}

TEST(CombinePaths, DeriveTheMusicAndCueFilesAndNames) {
  // Only the last extension is replaced: my.film.mkv keeps "my.film", and a name without an
  // extension just gets the ending added.
  EXPECT_EQ(split_path("/f/Film.mp4"), "/f/Film.music.wav");
  EXPECT_EQ(split_path("/f/Film"), "/f/Film.music.wav");
  EXPECT_EQ(split_path("/f/my.film.mkv"), "/f/my.film.music.wav");
  EXPECT_EQ(cues_path("/f/film.km.wav"), "/f/film.km.srt");
  EXPECT_EQ(name("/f/film.km.mp4"), "film.km.mp4");
  EXPECT_EQ(name("/"), "");
  // The byte FF cannot occur in UTF-8, so the name comes back empty instead of as broken text.
  EXPECT_EQ(name("/f/\xFF.mp4"), "");
}

}  // namespace
}  // namespace varnelle::combine
