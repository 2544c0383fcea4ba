/*
 * Moves a transcript between memory and its three files, and lets a replacement that was cut off
 * be completed later. files_of() makes the bytes for both save() and digest(), which is why a
 * digest of a transcript can be compared with one of the files. save() puts those bytes in a note
 * before it touches a file, and finish_save() replays the note through the same write_files().
 * open() replays first, then joins the SRT's cues to their review entries by cue number.
 */
#include "core/transcribe/transcript.hpp"

#include <fmt/format.h>
#include <unordered_map>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/library/film_files.hpp"

namespace varnelle::transcribe {
namespace {

// The SRT's file name, or "out.srt" when it has none or it is not UTF-8.
std::string srt_name(const std::filesystem::path& srt) {
  std::string name = srt.filename().string();
  if (name.empty() || !utf8::valid(name)) return "out.srt";
  return name;
}

json::Ordered optional_f32(const std::optional<float>& value) {
  return value ? json::Ordered(json::f32(*value)) : json::Ordered(nullptr);
}

// Ends no review file's name (they end ".json").
constexpr std::string_view kSaving = ".saving~";

// The note of a save under way, beside the review file.
std::filesystem::path saving_path(const std::filesystem::path& srt) {
  // Keeps the whole SRT name, as in "film.en.srt.saving~", because finish_saves() cuts the suffix
  // off to find the SRT again.
  return srt.parent_path() / ".work" / "review" / (srt_name(srt) + std::string(kSaving));
}

// The bytes of a transcript's three files.
struct Files {
  std::string srt, speakers, review;
};

Files files_of(const Transcript& transcript) {
  Files files;
  std::vector<srt::Cue> cues;
  cues.reserve(transcript.lines.size());
  for (const Line& line : transcript.lines) cues.push_back(line.cue);
  files.srt = srt::write(cues);

  json::Ordered speakers = json::Ordered::object();
  // The map hands out labels in a fixed order, so equal transcripts give equal bytes and equal
  // digests.
  for (const auto& [label, speaker] : transcript.speakers) speakers[label] = speaker;
  files.speakers = json::pretty(speakers);

  ReviewFile review{transcript.rules, transcript.audio, {}};
  review.cues.reserve(transcript.lines.size());
  // Each entry carries its cue's number, the only link open() has from the review file back to the
  // SRT.
  for (const Line& line : transcript.lines)
    review.cues.push_back({line.cue.n, line.flags, line.confidence, line.checked});
  json::Ordered record;
  to_json(record, review);
  files.review = json::compact(record);
  return files;
}

// Each file is replaced whole, so running this again after a partial run ends with the same three
// files.
void write_files(const std::filesystem::path& srt, const Files& files) {
  write_atomic(srt, files.srt);
  write_atomic(speakers_path(srt), files.speakers);
  const std::filesystem::path review_file = review_path(srt);
  make_folder(review_file.parent_path());
  write_atomic(review_file, files.review);
}

// Removing a note that is already gone is no error; only a failed removal throws.
void drop_note(const std::filesystem::path& note) {
  std::error_code ec;
  std::filesystem::remove(note, ec);
  // A note left behind would be played again over a later change.
  if (ec) throw Error::io(ec);
}

// With "ab", "c" and an empty review the hashed text is "2:1:0:abc"; with "a" and "bc" it is
// "1:2:0:abc", though the joined contents are the same.
std::string digest_of(const Files& files) {
  // Lengths first, so no two sets of files give the same text.
  return digest::sha256_hex(fmt::format("{}:{}:{}:{}{}{}", files.srt.size(), files.speakers.size(),
                                        files.review.size(), files.srt, files.speakers, files.review));
}

// A side file that cannot be read or understood counts as absent.
template <class T>
std::optional<T> read_side_file(const std::filesystem::path& path) {
  try {
    return json::read<T>(read_bytes(path));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path speakers_path(const std::filesystem::path& srt) {
  std::string name = srt_name(srt);
  // The length test comes first because size() - 4 would wrap round on a shorter name. The match
  // is case-sensitive: "film.en.srt" loses its ending, while "film.SRT" becomes
  // "film.SRT.speakers.json".
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".srt") == 0) name.resize(name.size() - 4);
  return srt.parent_path() / (name + ".speakers.json");
}

std::filesystem::path review_path(const std::filesystem::path& srt) {
  return srt.parent_path() / ".work" / "review" / (srt_name(srt) + ".json");
}

Transcript open(const std::filesystem::path& srt) {
  try {
    // Has to come before the reads below, or they could mix files of the old and the new save.
    finish_save(srt);
  } catch (const Error&) {
    // Read as it stands; the next open, or the next save, finishes it.
  }
  const std::vector<srt::Cue> cues = srt::read_file(srt);
  Transcript transcript;
  transcript.speakers =
      read_side_file<std::map<std::string, Speaker>>(speakers_path(srt)).value_or(std::map<std::string, Speaker>{});
  const ReviewFile review = read_side_file<ReviewFile>(review_path(srt)).value_or(ReviewFile{});

  // Points into `review`, which must stay alive and unchanged until the loop below is done.
  std::unordered_map<std::uint32_t, const cues::Review*> by_number;
  for (const cues::Review& r : review.cues) by_number[r.n] = &r;  // a later entry wins
  transcript.lines.reserve(cues.size());
  for (const srt::Cue& cue : cues) {
    // A cue without a review entry keeps these blanks. An entry whose number no cue has is left
    // out, and so is gone from the review file after the next save.
    Line line{cue, {}, std::nullopt, false};
    if (const auto found = by_number.find(cue.n); found != by_number.end()) {
      line.flags = found->second->flags;
      line.confidence = found->second->confidence;
      line.checked = found->second->checked;
    }
    transcript.lines.push_back(std::move(line));
  }
  transcript.rules = review.rules;
  std::error_code ec;
  // The error code overload makes a path that cannot be looked at count as missing instead of
  // failing the open. The lost path is dropped from the transcript, so saving that transcript
  // records none.
  if (review.audio && std::filesystem::is_regular_file(*review.audio, ec)) transcript.audio = review.audio;
  return transcript;
}

void save(const std::filesystem::path& srt, const Transcript& transcript) {
  // The bytes are made before the disk is touched, so a failure in making them leaves the files as
  // they were.
  const Files files = files_of(transcript);
  // Copies the old SRT while it is still there. It runs before the note exists because
  // finish_save() makes no history copy of its own.
  keep_old(srt);
  const std::filesystem::path note = saving_path(srt);
  make_folder(note.parent_path());
  // Must be complete on disk before the first file is replaced. It holds full contents, so
  // finishing needs nothing from the half-replaced files.
  write_atomic(note, json::compact(json::Value{{"srt", files.srt}, {"speakers", files.speakers}, {"review", files.review}}));
  write_files(srt, files);
  // Reached only when all three writes succeeded; if one throws, the note stays for finish_save().
  drop_note(note);
}

void finish_save(const std::filesystem::path& srt) {
  const std::filesystem::path note = saving_path(srt);
  std::string bytes;
  try {
    bytes = read_bytes(note);
  } catch (const Error&) {
    return;  // no save was cut off
  }
  Files files;
  try {
    const json::Value saved = json::parse(bytes);
    // All three texts are taken out before anything is written: a missing key or a value that is
    // not a string throws here, with the files untouched.
    files = {saved.at("srt").get<std::string>(), saved.at("speakers").get<std::string>(),
             saved.at("review").get<std::string>()};
  } catch (const std::exception&) {
    drop_note(note);  // not a whole note: the save it began never reached a file
    return;
  }
  write_files(srt, files);
  drop_note(note);
}

void finish_saves(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that does not exist sets `ec`, and the loop then does not run; an error while
  // stepping ends it early.
  for (auto it = std::filesystem::directory_iterator(dir / ".work" / "review", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The finished review files lie in the same folder and are passed over.
    if (!name.ends_with(kSaving)) continue;
    // Caught for each note, so one transcript that fails does not keep the others from being
    // finished.
    try {
      finish_save(dir / name.substr(0, name.size() - kSaving.size()));
    } catch (const Error&) {
      // Finished at the transcript's next open.
    }
  }
}

// Reads the files as they lie and does not finish a cut-off save first, unlike open().
std::string digest(const std::filesystem::path& srt) {
  const auto bytes = [](const std::filesystem::path& file) {
    try {
      return read_bytes(file);
    } catch (const Error&) {
      return std::string();
    }
  };
  return digest_of({bytes(srt), bytes(speakers_path(srt)), bytes(review_path(srt))});
}

std::string digest(const Transcript& transcript) { return digest_of(files_of(transcript)); }

void to_json(json::Ordered& j, const Speaker& speaker) {
  j = json::Ordered::object();
  j["name"] = speaker.name;
  if (speaker.gender) j["gender"] = *speaker.gender;
}

void read_record(const json::Reader& r, Speaker& speaker) {
  r.expect_object("struct Speaker");
  speaker.name = r.get<std::string>("name");
  speaker.gender = r.get_optional<std::string>("gender");
}

void to_json(json::Ordered& j, const Line& line) {
  j = json::Ordered::object();
  // The cue's fields go straight into the line's own object, not into a nested one.
  srt::write_cue_fields(j, line.cue);
  j["flags"] = line.flags;
  j["confidence"] = optional_f32(line.confidence);
  j["checked"] = line.checked;
}

void read_record(const json::Reader& r, Line& line) {
  r.expect_object("struct Line");
  srt::read_cue_fields(r, line.cue);
  // Flags and tick may be absent: a bare cue reads as a line with no flags and not checked.
  line.flags = r.get_or<std::vector<cues::Flag>>("flags", {});
  line.confidence = r.get_optional<float>("confidence");
  line.checked = r.get_or<bool>("checked", false);
}

void to_json(json::Ordered& j, const Transcript& transcript) {
  j = json::Ordered::object();
  j["lines"] = transcript.lines;
  json::Ordered speakers = json::Ordered::object();
  for (const auto& [label, speaker] : transcript.speakers) speakers[label] = speaker;
  j["speakers"] = std::move(speakers);
  j["rules"] = transcript.rules;
  j["audio"] = json::path_or_null(transcript.audio);
}

// Takes an object, or an array in the order lines, speakers, rules, audio.
void read_record(const json::Reader& r, Transcript& transcript) {
  if (r.value().is_array()) {
    if (r.size() != 4) r.fail(fmt::format("invalid length {}, expected struct Transcript with 4 elements", r.size()));
    transcript.lines = r.element(0).as<std::vector<Line>>();
    transcript.speakers = r.element(1).as<std::map<std::string, Speaker>>();
    transcript.rules = r.element(2).as<std::vector<cues::Flag>>();
    transcript.audio = r.element(3).as<std::optional<std::filesystem::path>>();
    return;
  }
  r.expect_object("struct Transcript");
  transcript.lines = r.get<std::vector<Line>>("lines");
  transcript.speakers = r.get<std::map<std::string, Speaker>>("speakers");
  transcript.rules = r.get<std::vector<cues::Flag>>("rules");
  transcript.audio = r.get_optional<std::filesystem::path>("audio");
}

// files_of() writes the review file through this, so a change to the keys or their order also
// changes digest() for a transcript, which then no longer matches files written before.
void to_json(json::Ordered& j, const ReviewFile& review) {
  j = json::Ordered::object();
  j["rules"] = review.rules;
  j["audio"] = json::path_or_null(review.audio);
  j["cues"] = review.cues;
}

// open() reads this through read_side_file(), so a record refused here costs the flags and ticks
// but not the cues.
void read_record(const json::Reader& r, ReviewFile& review) {
  r.expect_object("struct ReviewFile");
  review.rules = r.get<std::vector<cues::Flag>>("rules");
  review.audio = r.get_optional<std::filesystem::path>("audio");
  review.cues = r.get<std::vector<cues::Review>>("cues");
}

}  // namespace varnelle::transcribe
