/*
 * Answers every question about the chosen engine from one constant table, whose row is picked by
 * the choice's kind. Two things are decided by a switch on the kind instead: how a line's
 * characters are counted, and which engine object speaks it. A choice is written as its row's tag,
 * with the region added for Azure, and read back by comparing the tag with the same table. A new
 * engine therefore needs a kind, a row at the same position, a case in both switches and a
 * candidate in the reader.
 */
#include "core/voice/choice.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/accounts/azure.hpp"
#include "core/engines/voice/azure.hpp"
#include "core/engines/voice/engine.hpp"
#include "core/engines/voice/kiri.hpp"
#include "core/engines/voice/tone.hpp"
#include "core/engines/voice/voxcpm.hpp"

namespace varnelle::voice {
namespace {

// Also the catalogue of the test engine, so a cast made for one of the two stays valid for the
// other.
constexpr Voice kAzureVoices[] = {
    {"km-KH-PisethNeural", "Piseth \u00B7 male", "male"},
    {"km-KH-SreymomNeural", "Sreymom \u00B7 female", "female"},
};

constexpr Voice kKiriVoices[] = {
    {"Arun", "Arun \u00B7 male", "male"},         {"Bora", "Bora \u00B7 male", "male"},
    {"Borey", "Borey \u00B7 male", "male"},       {"Chanda", "Chanda \u00B7 male", "male"},
    {"Oudom", "Oudom \u00B7 male", "male"},       {"Rithy", "Rithy \u00B7 male", "male"},
    {"Setha", "Setha \u00B7 male", "male"},       {"Maly", "Maly \u00B7 female", "female"},
    {"Bosba", "Bosba \u00B7 female", "female"},   {"Neary", "Neary \u00B7 female", "female"},
    {"Phanin", "Phanin \u00B7 female", "female"}, {"Theary", "Theary \u00B7 female", "female"},
};

// VoxCPM2 makes each voice from its English description.
constexpr Voice kDesignedVoices[] = {
    {"design:A middle-aged man, deep voice, calm and steady tone", "Deep man \u00B7 male", "male"},
    {"design:A young man, clear and bright voice, lively and confident", "Young man \u00B7 male", "male"},
    {"design:An elderly man, warm and slightly hoarse voice, speaking slowly", "Old man \u00B7 male", "male"},
    {"design:A man in his thirties, low and cold voice, firm and serious tone", "Stern man \u00B7 male", "male"},
    {"design:A young woman, clear and bright voice, cheerful tone", "Young woman \u00B7 female", "female"},
    {"design:A woman in her thirties, soft and gentle voice, warm and friendly tone", "Soft woman \u00B7 female",
     "female"},
    {"design:A middle-aged woman, mature and firm voice, serious tone", "Firm woman \u00B7 female", "female"},
    {"design:An elderly woman, kind and gentle voice, speaking slowly", "Old woman \u00B7 female", "female"},
};

// Every engine in one place, indexed by VoiceChoice::Kind.
struct Row {
  // Written to and matched in saved records, so changing a tag makes records that hold the old one
  // unreadable.
  std::string_view kind;  // the JSON tag
  std::string_view id;
  std::string_view label;
  std::string_view name;
  // Views a constant array of this file, so spans handed out by voices() stay valid for the whole
  // run.
  std::span<const Voice> voices;
  // Both ends are allowed: -12 and 7 for Azure. A range of 0 to 0 leaves 0 as the one pitch
  // accepted.
  std::int8_t pitch_low, pitch_high;
  float pace_low, pace_high;
};

// Rows stand in the order of the enum: Kind::Voxcpm has the value 2 and so finds the third row. A
// kind added in the middle of the enum without its row here would give the engines after it their
// neighbour's data.
constexpr Row kRows[] = {
    {"azure", "azure_tts_neural", "Azure neural voices \u00B7 cloud", "Azure Speech", kAzureVoices, -12, 7, 0.8f,
     1.25f},
    {"kiri", "kiritts", "Kiri TTS \u00B7 cloud", "Kiri TTS", kKiriVoices, 0, 0, 0.8f, 1.2f},
    {"voxcpm", "voxcpm", "VoxCPM2 \u00B7 demo Space", "VoxCPM2", kDesignedVoices, 0, 0, 1.0f, 1.0f},
    {"voxcpm_local", "voxcpm_local", "VoxCPM2 \u00B7 this computer", "VoxCPM2 on this computer", kDesignedVoices, 0,
     0, 1.0f, 1.0f},
    {"fixture", "fixture", "Test tones \u00B7 nothing sent", "the test engine", kAzureVoices, -12, 7, 0.8f, 1.25f},
};

// No bounds check: the kind must be one of the enum's values.
const Row& row(VoiceChoice::Kind kind) { return kRows[static_cast<int>(kind)]; }

template <class Json>
void write_choice(Json& j, const VoiceChoice& choice) {
  j = Json::object();
  j["kind"] = row(choice.kind()).kind;
  // The reader demands a region for Azure and does not look for one elsewhere, so it is written
  // for Azure alone.
  if (choice.kind() == VoiceChoice::Kind::Azure) j["region"] = choice.region();
}

}  // namespace

void to_json(json::Ordered& j, const Voice& voice) {
  j = json::Ordered::object();
  j["id"] = voice.id;
  j["label"] = voice.label;
  j["gender"] = voice.gender;
  j["styles"] = json::Ordered::array();
}

VoiceChoice VoiceChoice::azure(std::string region) {
  VoiceChoice choice(Kind::Azure);
  choice.region_ = std::move(region);
  return choice;
}

std::string_view VoiceChoice::id() const { return row(kind_).id; }
std::string_view VoiceChoice::label() const { return row(kind_).label; }
std::string_view VoiceChoice::name() const { return row(kind_).name; }
std::span<const Voice> VoiceChoice::voices() const { return row(kind_).voices; }
std::pair<std::int8_t, std::int8_t> VoiceChoice::pitch_range() const {
  return {row(kind_).pitch_low, row(kind_).pitch_high};
}
std::pair<float, float> VoiceChoice::pace_range() const { return {row(kind_).pace_low, row(kind_).pace_high}; }

std::uint64_t VoiceChoice::chars(std::string_view text, std::int8_t pitch_st, float pace) const {
  switch (kind_) {
    case Kind::Azure:
    case Kind::Fixture:
      // Pitch and pace are part of the counted body here, so the same text can give another count
      // when they change.
      return utf8::count(azure::prosody_body(text, pitch_st, pace));
    case Kind::Kiri:
    case Kind::Voxcpm:
    case Kind::VoxcpmLocal:
      break;
  }
  // Pitch and pace play no part here. Spaces around the text are not counted: "  ab " counts as 2.
  return utf8::count(utf8::trim(text));
}

std::string VoiceChoice::speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                               const engines::Kept& kept, std::stop_token stop,
                               const engines::Sleeper& sleep) const {
  // A billed engine keeps its clip through the door; a free one's is kept
  // here, as it comes, before anyone reads it.
  const auto free = [&](engines::VoiceEngine&& engine) {
    // Moving `stop` out of the enclosing call is fine because each case below returns, so this
    // runs at most once.
    std::string clip = engine.speak(text, voice, pitch_st, pace, std::move(stop));
    // Comes before the return, so when keeping throws, the caller gets the exception and no clip.
    engines::keep_of(kept)(clip);
    return clip;
  };
  switch (kind_) {
    case Kind::Fixture: return free(engines::tone::Tone());
    // The engine is given `kept` itself and does the keeping, so the clip is not passed through
    // `free`, which would keep it a second time.
    case Kind::Azure: return azure::Azure(region_, sleep).speak(text, voice, pitch_st, pace, kept, std::move(stop));
    case Kind::Kiri: return kiri::Kiri(sleep).speak(text, voice, pitch_st, pace, kept, std::move(stop));
    // The flag is what tells the two apart: false for the demo Space, true for this computer.
    case Kind::Voxcpm: return free(voxcpm::VoxCpm(false));
    case Kind::VoxcpmLocal: return free(voxcpm::VoxCpm(true));
  }
  throw engines::SpeakError::stop(Error::message(fmt::format("{} cannot speak here.", name())));
}

void to_json(json::Ordered& j, const VoiceChoice& choice) { write_choice(j, choice); }
void to_json(json::Value& j, const VoiceChoice& choice) { write_choice(j, choice); }

void read_record(const json::Reader& r, VoiceChoice& choice) {
  r.expect_object("internally tagged enum VoiceChoice");
  const std::string kind = r.get<std::string>("kind");
  // One candidate per kind. The empty region of the Azure one is a placeholder: only its kind is
  // compared, and a matching record builds a new choice with its own region.
  const VoiceChoice plain[] = {VoiceChoice::azure(""), VoiceChoice::kiri(), VoiceChoice::voxcpm(),
                               VoiceChoice::voxcpm_local(), VoiceChoice::fixture()};
  for (const VoiceChoice& candidate : plain) {
    // The match is exact, so "Azure" with a capital is refused as unknown.
    if (row(candidate.kind()).kind != kind) continue;
    // The region is read only once the tag is known to be Azure's, so a missing one fails there
    // and nowhere else. The whole choice is replaced: one that held an Azure region and now reads
    // "kiri" ends with an empty region, which matters because equality compares regions too.
    choice = candidate.kind() == VoiceChoice::Kind::Azure ? VoiceChoice::azure(r.get<std::string>("region"))
                                                          : candidate;
    return;
  }
  // Fails through the field's own reader, so the error belongs to `kind` rather than to the whole
  // record.
  r.field("kind").fail(fmt::format(
      "unknown variant `{}`, expected one of `azure`, `kiri`, `voxcpm`, `voxcpm_local`, `fixture`", kind));
}

}  // namespace varnelle::voice
