#include "core/voice/draft.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/decimal.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/jobs/job.hpp"
#include "core/translate/khmer_file.hpp"
#include "core/translate/result.hpp"
#include "core/voice/job.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

namespace {

// A float as a record holds it (shortest form) or as a job's settings value
// holds it (its exact 64-bit value); null when it is not finite.
template <class J>
J float_json(float f) {
  if (!std::isfinite(f)) return J(nullptr);
  if constexpr (std::is_same_v<J, json::Ordered>)
    return J(json::f32(f));
  else
    return J(static_cast<double>(f));
}

template <class J>
J entry_json(const CastEntry& e) {
  J j = J::object();
  j["voice"] = e.voice;
  j["pitch_st"] = static_cast<int>(e.pitch_st);
  j["pace"] = float_json<J>(e.pace);
  return j;
}

template <class J>
J fix_json(const CueFix& fix) {
  J j = J::object();
  if (fix.max_speed) j["max_speed"] = float_json<J>(*fix.max_speed);
  if (fix.rule) j["rule"] = overrun_name(*fix.rule);
  j["take"] = fix.take;
  return j;
}

template <class J>
void draft_fields(J& j, const Draft& d) {
  J cast = J::object();
  for (const auto& [label, entry] : d.cast) cast[label] = entry_json<J>(entry);
  J fixes = J::object();
  for (const auto& [n, fix] : d.fixes) fixes[std::to_string(n)] = fix_json<J>(fix);
  j["cast"] = std::move(cast);
  j["max_speed"] = float_json<J>(d.max_speed);
  j["overrun"] = overrun_name(d.overrun);
  j["fixes"] = std::move(fixes);
  j["per_speaker"] = d.per_speaker;
  j["clips"] = d.clips;
}

std::int8_t read_i8(const json::Reader& r) {
  const std::int64_t v = r.as<std::int64_t>();
  if (v < std::numeric_limits<std::int8_t>::min() || v > std::numeric_limits<std::int8_t>::max())
    r.fail(fmt::format("invalid value: integer `{}`, expected i8", v));
  return static_cast<std::int8_t>(v);
}

// Keys are cue numbers in decimal; of two equal numbers the later counts.
std::map<std::uint32_t, CueFix> read_fixes(const json::Reader& r) {
  r.expect_object("a map");
  std::map<std::uint32_t, CueFix> fixes;
  for (const auto& item : r.value().items()) {
    const std::string& key = item.key();
    const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto n = digits ? read_unsigned<std::uint32_t>(key) : std::nullopt;
    if (!n) r.fail(fmt::format("invalid value: string \"{}\", expected a cue number", key));
    fixes[*n] = r.entry(key).as<CueFix>();
  }
  return fixes;
}

void check_length(const json::Reader& r, std::size_t most, std::string_view record) {
  if (r.size() > most)
    r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", r.size(), record, most));
}

std::optional<Speakers> read_speakers_file(const fs::path& path) {
  try {
    return json::read<Speakers>(read_bytes(path));
  } catch (const Error&) {
    return std::nullopt;  // missing, unreadable or not a speakers map: the next candidate
  }
}

std::string_view gender_of(const std::string& label, const Speakers& speakers) {
  if (const auto found = speakers.find(label); found != speakers.end() && found->second.gender) {
    const std::string& said = *found->second.gender;
    if (said == "male" || said == "female") return said == "male" ? "male" : "female";
  }
  std::string_view number = label;
  while (number.starts_with('S')) number.remove_prefix(1);
  const auto n = read_unsigned<std::uint64_t>(number);
  return n && *n % 2 == 0 ? "female" : "male";
}

}  // namespace

fs::path work(const fs::path& path, std::string_view name) {
  std::string file = path.filename().string();
  if (file.empty() || !utf8::valid(file)) file = "out.wav";
  return path.parent_path() / ".work" / "voice" / fmt::format("{}.{}.json", file, name);
}

namespace {

fs::path khmer_of(const fs::path& track) {
  fs::path srt = track;
  srt.replace_extension("srt");
  return srt;
}

std::string draft_text(const Draft& draft) {
  json::Ordered j;
  to_json(j, draft);
  return json::pretty(j);
}

// Whether `r` is a draft as an earlier release saved it ahead of its Khmer
// file: with the SHA-256 of the bytes that file was to hold ("khmer") and the
// draft it replaced with the bytes that one went with ("before").
bool saved_ahead(const json::Reader& r) {
  return r.value().is_object() && r.optional_field("khmer") && r.optional_field("before");
}

// The plan such a draft counts as, `now` being the SHA-256 of the Khmer file
// ("" for none): the draft, unless its change was cut off before the Khmer
// file, which then holds the earlier bytes while the translation state names
// no change from the draft's bytes to them; then the draft it replaced (none
// for none).
std::optional<Draft> counted(const fs::path& track, const json::Reader& r, const std::string& now) {
  Draft draft = r.as<Draft>();
  const std::string khmer = r.field("khmer").as<std::string>();
  const json::Reader before = r.field("before");
  if (khmer == now || before.get<std::string>("khmer") != now) return draft;
  if (translate::changed_from(khmer_of(track), khmer, now)) return draft;  // put back since
  const json::Reader was = before.field("draft");
  if (was.value().is_null()) return std::nullopt;
  return was.as<Draft>();
}

// Settles a draft saved ahead by an earlier release, `read` as a reader
// found it, into the form this release writes: the plan it counts as now is
// written as the draft (none removes it: its change never reached the Khmer
// file), and nothing ties it to the Khmer file's bytes any more. What tied it
// there speaks only of the file's last change, so a later change (a line put
// back in two saves, a save that leaves the lines as they are) would bring
// back the plan it replaced. Done in the Khmer file's turn, so that no save
// of the plan comes between the reading and the writing.
std::optional<Draft> settle(const fs::path& track, const json::Reader& read) {
  std::optional<translate::KhmerFile> file;
  try {
    file.emplace(translate::KhmerFile::open_or_new(khmer_of(track)));
  } catch (const Error&) {
    return read.as<Draft>();  // no Khmer file to tell it by: as it stands, settled at a later reading
  }
  const fs::path path = work(track, "draft");
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  json::Document doc(read_bytes(path));
  const json::Reader r = doc.reader();
  if (!saved_ahead(r)) return r.as<Draft>();  // settled meanwhile
  const std::optional<Draft> counts =
      counted(track, r, file->bytes() ? digest::sha256_hex(*file->bytes()) : std::string());
  try {
    if (counts) {
      save_draft(*file, track, *counts);
      file->write_aside();
    } else if (!fs::remove(path, ec) && ec) {
      throw Error::io(ec);
    }
  } catch (const Error&) {
    // Settled at a later reading; until then it counts as it does now.
  }
  return counts;
}

}  // namespace

std::optional<Draft> load_draft(const fs::path& track) {
  try {
    const std::optional<std::string> bytes = translate::KhmerFile::read_with(khmer_of(track), work(track, "draft"));
    if (!bytes) return std::nullopt;
    json::Document doc(*bytes);
    const json::Reader r = doc.reader();
    if (saved_ahead(r)) return settle(track, r);
    return r.as<Draft>();
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save_draft(const fs::path& track, const Draft& draft) {
  translate::KhmerFile file = translate::KhmerFile::open_or_new(khmer_of(track));
  save_draft(file, track, draft);
  file.write_aside();
}

void save_draft(translate::KhmerFile& file, const fs::path& track, const Draft& draft) {
  file.write_with(work(track, "draft"), draft_text(draft));
}

Draft draft(const fs::path& film_dir, const fs::path& track) {
  if (auto saved = load_draft(track)) return *std::move(saved);
  for (const jobs::Job& job : jobs::list(film_dir)) {
    if (job.tool != Tool::Voice) continue;
    try {
      json::Document doc{json::Value(job.settings)};
      return doc.reader().as<Settings>().draft;
    } catch (const Error&) {
      // The newest voice job decides: older ones are not asked.
    }
    break;
  }
  return Draft{};
}

void complete(std::map<std::string, CastEntry>& cast, std::span<const std::string> labels, const Speakers& speakers,
              const VoiceChoice& engine) {
  const std::span<const Voice> voices = engine.voices();
  const auto in_catalogue = [&](const std::string& id) {
    return std::any_of(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == id; });
  };
  std::erase_if(cast, [&](const auto& item) {
    return std::find(labels.begin(), labels.end(), item.first) == labels.end() || !in_catalogue(item.second.voice);
  });
  // The first speaker on a voice keeps its pitch; the next ones move away.
  constexpr std::int8_t kSpread[] = {0, -4, 4, -7, 7, -10};
  const auto [low, high] = engine.pitch_range();
  for (const std::string& label : labels) {
    if (cast.contains(label)) continue;
    const std::string_view gender = gender_of(label, speakers);
    const Voice* chosen = nullptr;
    std::size_t chosen_uses = 0;
    for (const Voice& v : voices) {
      if (v.gender != gender) continue;
      const auto uses = static_cast<std::size_t>(
          std::count_if(cast.begin(), cast.end(), [&](const auto& item) { return item.second.voice == v.id; }));
      if (!chosen || uses < chosen_uses) {
        chosen = &v;
        chosen_uses = uses;
      }
    }
    if (!chosen) continue;  // every catalogue has both genders
    cast[label] = CastEntry{std::string(chosen->id), std::clamp(kSpread[chosen_uses % 6], low, high), 1.0f};
  }
}

Speakers read_speakers(const fs::path& srt) {
  const fs::path own = transcribe::speakers_path(srt);
  if (auto found = read_speakers_file(own)) return *std::move(found);

  const std::string name = srt.filename().string();
  const std::size_t dot = name.find('.');
  const std::string prefix = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  std::vector<fs::path> candidates;
  const fs::path dir = srt.parent_path().empty() ? fs::path(".") : srt.parent_path();
  for (fs::path& path : list_folder_or_empty(dir)) {
    const std::string entry = path.filename().string();
    if (entry == own.filename().string() || !utf8::valid(entry)) continue;
    if (entry.starts_with(prefix) && entry.ends_with(".speakers.json")) candidates.push_back(std::move(path));
  }
  // By name, so the same folder always gives the same speakers.
  std::sort(candidates.begin(), candidates.end());
  for (const fs::path& candidate : candidates)
    if (auto found = read_speakers_file(candidate)) return *std::move(found);
  return {};
}

std::string_view overrun_name(Overrun overrun) {
  switch (overrun) {
    case Overrun::Gap: return "gap";
    case Overrun::Cut: return "cut";
    case Overrun::Flag: break;
  }
  return "flag";
}

void to_json(json::Ordered& j, Overrun overrun) { j = overrun_name(overrun); }
void to_json(json::Ordered& j, const CastEntry& entry) { j = entry_json<json::Ordered>(entry); }
void to_json(json::Ordered& j, const CueFix& fix) { j = fix_json<json::Ordered>(fix); }
void to_json(json::Ordered& j, const Draft& draft) {
  j = json::Ordered::object();
  draft_fields(j, draft);
}
void write_draft_fields(json::Value& j, const Draft& draft) { draft_fields(j, draft); }

void read_record(const json::Reader& r, Overrun& overrun) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const std::string name = r.value().get<std::string>();
  for (Overrun o : {Overrun::Flag, Overrun::Gap, Overrun::Cut}) {
    if (overrun_name(o) != name) continue;
    overrun = o;
    return;
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `flag`, `gap`, `cut`", name));
}

void read_record(const json::Reader& r, CastEntry& entry) {
  if (r.value().is_array()) {
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct CastEntry with 3 elements", r.size()));
    entry = {r.element(0).as<std::string>(), read_i8(r.element(1)), r.element(2).as<float>()};
    return;
  }
  r.expect_object("struct CastEntry");
  entry.voice = r.get<std::string>("voice");
  entry.pitch_st = read_i8(r.field("pitch_st"));
  entry.pace = r.get<float>("pace");
}

void read_record(const json::Reader& r, CueFix& fix) {
  if (r.value().is_array()) {
    check_length(r, 3, "CueFix");
    fix = CueFix{};
    if (r.size() > 0) fix.max_speed = r.element(0).as<std::optional<float>>();
    if (r.size() > 1) fix.rule = r.element(1).as<std::optional<Overrun>>();
    if (r.size() > 2) fix.take = r.element(2).as<std::uint32_t>();
    return;
  }
  r.expect_object("struct CueFix");
  fix.max_speed = r.get_optional<float>("max_speed");
  fix.rule = r.get_optional<Overrun>("rule");
  fix.take = r.get_or<std::uint32_t>("take", 0);
}

void read_record(const json::Reader& r, Draft& draft) {
  if (r.value().is_array()) {
    check_length(r, 6, "Draft");
    draft = Draft{};
    const std::size_t n = r.size();
    if (n > 0) draft.cast = r.element(0).as<std::map<std::string, CastEntry>>();
    if (n > 1) draft.max_speed = r.element(1).as<float>();
    if (n > 2) draft.overrun = r.element(2).as<Overrun>();
    if (n > 3) draft.fixes = read_fixes(r.element(3));
    if (n > 4) draft.per_speaker = r.element(4).as<bool>();
    if (n > 5) draft.clips = r.element(5).as<bool>();
    return;
  }
  r.expect_object("struct Draft");
  read_draft_fields(r, draft);
}

void read_draft_fields(const json::Reader& r, Draft& draft) {
  draft = Draft{};
  if (auto cast = r.optional_field("cast")) draft.cast = cast->as<std::map<std::string, CastEntry>>();
  draft.max_speed = r.get_or<float>("max_speed", draft.max_speed);
  draft.overrun = r.get_or<Overrun>("overrun", draft.overrun);
  if (auto fixes = r.optional_field("fixes")) draft.fixes = read_fixes(*fixes);
  draft.per_speaker = r.get_or<bool>("per_speaker", draft.per_speaker);
  draft.clips = r.get_or<bool>("clips", draft.clips);
}

}  // namespace varnelle::voice
