// The layer between the transcription job and the speech engines: which
// engines exist, the timed words they all produce, and the engine interface.
// Every engine works in two steps: transcribe() sends the sound and returns
// the raw reply bytes (the job keeps them on its shelf before anything reads
// them), and parse() turns kept bytes into timed words without the network,
// so a resumed job never sends the same request twice. An engine that is
// billed for answers on the way to its reply (an upload's address, a
// transcript's id, a finished piece) keeps each on the same shelf, under the
// key of the request it answers, before it reads it.
// Thread-safe: engines hold no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/keys.hpp"
#include "core/paid.hpp"

namespace varnelle::engines {

// One timed word of a reply. `text` carries its own leading separator, so
// joining every word's text gives the running transcript.
struct Word {
  std::string text;
  std::optional<std::string> speaker;  // the engine's own label
  std::optional<float> confidence;     // 0..1
  double start = 0;                    // seconds
  double end = 0;
};

// What reading a saved reply gives.
struct Heard {
  std::vector<Word> words;
  std::optional<std::string> language;  // already shortened with short_language
  bool has_confidence = false;
  bool has_speakers = false;
};

// What the job tells an engine in advance.
struct Hints {
  std::optional<std::string> language;  // as the user chose it, not shortened
  std::optional<std::uint8_t> speakers;
};

// What the job hands an engine for the answers it is billed for on the way to
// its reply: the job's shelf, which no rebuild empties, and what the sound
// sent is made from, which keys those answers with the rest of each request.
// Lets go of the answer kept under `name`. One that cannot go stays, and
// the next ask reads it again, where the service's own word settles it.
void forget_quietly(const paid::Shelf& shelf, const std::string& name);

struct Paid {
  paid::Shelf shelf;
  json::Value sound;
  // The name the job keeps the engine's reply under: an engine billed for
  // the reply itself (Scribe) is asked through the door under it.
  std::string reply = "reply.json";

  // Keeps `answer` under `name` before anything reads it. When the disk
  // refuses it, it stays held in memory under that name (a resume in this
  // process finds it), named `what` ("the engine's reply"), and the error, a
  // message, names it so and says what to do.
  void keep(std::string_view name, std::string answer, std::string_view what) const;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Sends the sound and returns the reply bytes; answers billed on the way
  // are kept through `paid` and taken from it again, so nothing is sent twice.
  // Throws Error::paused() soon after `stop` fires; any other failure is the
  // engine's own Error.
  virtual std::string transcribe(const std::filesystem::path& audio, const Hints& hints, const Paid& paid,
                                 std::stop_token stop) = 0;
  // Pure: the timed words of reply bytes, or an Error.
  virtual Heard parse(std::string_view reply) const = 0;
};

// The user's speech engine. Serialised as "scribe", "assemblyai", "gemini",
// "whisperx", or {"fixture": path} for the test replay.
class EngineChoice {
 public:
  enum class Kind { Scribe, AssemblyAi, Gemini, WhisperX, Fixture };

  EngineChoice() = default;
  static EngineChoice scribe() { return EngineChoice(Kind::Scribe); }
  static EngineChoice assemblyai() { return EngineChoice(Kind::AssemblyAi); }
  static EngineChoice gemini() { return EngineChoice(Kind::Gemini); }
  static EngineChoice whisperx() { return EngineChoice(Kind::WhisperX); }
  static EngineChoice fixture(std::filesystem::path replay);

  // The choice a transcription request makes from its engine text: the test
  // replay whenever VARNELLE_TRANSCRIBE_FIXTURE is set (even to ""), else an
  // exact match of "gemini", "whisperx" or "assemblyai", else Scribe.
  static EngineChoice from_text(const std::optional<std::string>& text);

  Kind kind() const { return kind_; }
  const std::filesystem::path& replay_path() const { return replay_; }

  // The engine id, which is also its price key and its name in film records.
  std::string_view id() const;
  // Its name in notes and messages ("Scribe v2").
  std::string_view name() const;
  // What a quote shows ("Scribe v2 · cloud").
  std::string_view label() const;
  // The key it needs (ElevenLabs, AssemblyAI or Gemini), or none: WhisperX
  // and the test replay are free.
  std::optional<keys::KeyId> key_id() const;

  // Runs the selected engine (WhisperX with its progress ignored).
  std::string transcribe(const std::filesystem::path& audio, const Hints& hints, const Paid& paid,
                         std::stop_token stop) const;
  // The selected parser; a replay file holds a Scribe reply.
  Heard parse(std::string_view reply) const;

  bool operator==(const EngineChoice&) const = default;

 private:
  explicit EngineChoice(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Scribe;
  std::filesystem::path replay_;
};

void to_json(json::Value& j, const EngineChoice& choice);
void to_json(json::Ordered& j, const EngineChoice& choice);
// Accepts the five forms above (and {"scribe": null} for a bare name);
// anything else is an Error::json.
void read_record(const json::Reader& r, EngineChoice& choice);

// A language code in its short form: "eng" → "en", "zho"/"chi"/"cmn"/"yue" →
// "zh", otherwise the first two characters of the lower-cased code.
std::string short_language(std::string_view code);

}  // namespace varnelle::engines
