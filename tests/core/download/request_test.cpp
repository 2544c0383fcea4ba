// The download request's records: JSON forms, the text forms of a job id,
// and the job id itself.
#include <gtest/gtest.h>

#include "core/download/jobs.hpp"
#include "core/download/request.hpp"
#include "support/error_text.hpp"

namespace varnelle::download {
namespace {

using testing::error_text;

Settings read_settings(const std::string& text) { return json::read<Settings>(text); }

// The braces are left off so that with() can add more keys before closing the object.
constexpr const char* kBase =
    R"("url":"https://example.com/watch?v=1","title":"Clip","quality":"720","audio_too":true,"captions":false,"rights":true)";

// Text passed in must start with a comma, or be empty for the bare record.
std::string with(const std::string& more) { return std::string("{") + kBase + more + "}"; }

TEST(DownloadRequest, WritesNumbersAsTheirShortestDecimals) {
  struct Case {
    double value;
    const char* debug;  // the form inside a job id
    const char* plain;  // the form in yt-dlp's section argument
  };
  // The debug form always shows a fraction or an exponent, and changes to the exponent below
  // 0.0001 and from 1e16 on: 0.00001 gives 1e-5, while 1e15 is still written out. The plain form
  // never has an exponent and drops a zero fraction, so 30.0 becomes 30.
  const Case cases[] = {
      {30, "30.0", "30"},         {95.5, "95.5", "95.5"},       {0, "0.0", "0"},
      {0.1, "0.1", "0.1"},        {0.0001, "0.0001", "0.0001"}, {0.00001, "1e-5", "0.00001"},
      {0.000015, "1.5e-5", "0.000015"}, {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"}, {12.5, "12.5", "12.5"}, {-1, "-1.0", "-1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_number(c.value), c.debug) << c.value;
    EXPECT_EQ(plain_number(c.value), c.plain) << c.value;
  }
  EXPECT_EQ(section_text(std::nullopt), "None");
  EXPECT_EQ(section_text(Section{30, 95.5}), "Some(Section { from_s: 30.0, to_s: 95.5 })");
}

TEST(DownloadRequest, SavesSettingsWithSortedKeysAndFloats) {
  // Whole numbers are given for the seconds to show that they are saved as floats, 212 as 212.0.
  // The unknown keys, "extra" in the section and "more" outside it, are not written back.
  Settings s = read_settings(with(R"(,"duration_s":212,"section":{"from_s":30,"to_s":95,"extra":1},"more":2)"));
  json::Value value;
  to_json(value, s);
  EXPECT_EQ(json::compact(value),
            R"({"audio_too":true,"captions":false,"duration_s":212.0,"quality":"720","rights":true,)"
            R"("section":{"from_s":30.0,"to_s":95.0},"title":"Clip","url":"https://example.com/watch?v=1"})");

  Settings bare = read_settings(with(""));
  // The same value is written to again on purpose: the section of the first record must not linger
  // in it.
  to_json(value, bare);
  EXPECT_EQ(json::compact(value),
            R"({"audio_too":true,"captions":false,"duration_s":null,"quality":"720","rights":true,)"
            R"("section":null,"title":"Clip","url":"https://example.com/watch?v=1"})");
  // A section written as null and one left out both read as no section.
  EXPECT_EQ(read_settings(json::compact(value)), bare);
  EXPECT_EQ(read_settings(with(R"(,"section":null)")), bare);
}

TEST(DownloadRequest, RefusesWhatDoesNotRead) {
  // The base record with one key changed (null: removed).
  auto changed = [](const char* key, json::Value value) {
    // Parsed anew on each call, so one case's change cannot leak into the next.
    json::Value record = json::parse(with(""));
    if (value.is_null())
      record.erase(key);
    else
      record[key] = std::move(value);
    return json::compact(record);
  };
  // The section cases are one without its end, to_s, and one given as text instead of an object.
  const std::string cases[] = {
      changed("quality", "480"),
      changed("quality", 720),
      changed("rights", nullptr),
      changed("url", nullptr),
      changed("audio_too", "yes"),
      changed("section", json::Value{{"from_s", 1}}),
      changed("section", "0-10"),
      "[1,2]",
  };
  for (const auto& text : cases) EXPECT_NE(error_text([&] { read_settings(text); }), "no error") << text;
  // Not ticking the box is the job builder's refusal, not a reading fault.
  EXPECT_FALSE(read_settings(changed("rights", false)).choices.rights);
}

TEST(DownloadRequest, MakesOneIdPerVideoAndChoices) {
  Settings s = read_settings(with(R"(,"section":{"from_s":30,"to_s":95.5})"));
  // The literal pins the id itself. Saved jobs are found again by it, so a change in how it is
  // built would lose those of earlier requests.
  EXPECT_EQ(job_id(s), "download-c324e01779f7");

  // Title, length and the ticked rights box stay out of the id, and 30 and 30.0 are the same
  // start.
  Settings same = read_settings(with(R"(,"section":{"from_s":30.0,"to_s":95.5})"));
  same.title = "Another title";
  same.duration_s = 99;
  same.choices.rights = false;
  EXPECT_EQ(job_id(same), job_id(s));

  Settings audio = read_settings(with(""));
  audio.choices = {Quality::Audio, false, true, std::nullopt, true};
  EXPECT_EQ(job_id(audio), "download-47878febe4db");
  // Unlike those, the captions choice is part of the id: switching it off has to give another one.
  audio.choices.captions = false;
  EXPECT_NE(job_id(audio), "download-47878febe4db");
}

}  // namespace
}  // namespace varnelle::download
