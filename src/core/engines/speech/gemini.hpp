// Gemini transcription: the sound goes to Gemini in overlapping pieces of 25
// minutes (each cut as FLAC, uploaded, transcribed by one interaction that is
// polled until done). Each piece's interaction, once begun, and its finished
// transcript are kept on the job's shelf under the key of what each answers,
// so a resumed or rebuilt job redoes only what was not finished and never
// begins a second interaction while the first one stands. The raw
// reply is the run: every piece with its answer. Reading it joins the pieces
// into one timeline, cuts each overlap once and carries speakers from one
// piece to the next.
// Thread-safe: no shared state; one run per job at a time.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/gemini_client.hpp"
#include "core/engines/speech/engine.hpp"

namespace varnelle::gemini_stt {

inline constexpr double kPieceStep = 1440;  // seconds between piece starts
inline constexpr double kPieceLength = 1500;
inline constexpr double kTail = 60;         // a later piece needs this much sound past its start
inline constexpr double kMatchWindow = 60;  // new words this close to a piece's start are matched
inline constexpr double kMatchDistance = 1.0;
inline constexpr double kCut = 30;          // words from offset + 30 s on come from the new piece

struct Piece {
  double offset_s = 0;
  std::optional<std::string> uri;
  json::Value reply;  // null until the piece is done
};

struct Run {
  std::optional<std::string> language;  // as requested
  std::vector<Piece> pieces;
};

void read_record(const json::Reader& r, Piece& out);
void read_record(const json::Reader& r, Run& out);
// The compact text of a run: the engine's raw reply.
std::string write(const Run& run);

// "gemini-stt-NN.flac" beside the sound.
std::filesystem::path piece_path(const std::filesystem::path& audio, std::size_t index);
// The piece starts for a sound of `duration_s` seconds (at least one).
std::vector<double> piece_offsets(double duration_s);

// Cuts piece `index` (from `offset_s`, kPieceLength long) into its FLAC file.
void cut(const std::filesystem::path& audio, std::size_t index, double offset_s, std::stop_token stop);
// The interaction request for one uploaded piece.
json::Value request(const std::string& uri, const std::optional<std::string>& language);
// What one piece sent is: the piece from `offset_s` of the sound `sound` names.
json::Value piece_of(const json::Value& sound, double offset_s);
// "gemini-upload-<key>.txt" beside the sound: the address of the piece's
// upload, noted in the work folder (an upload is free, and Gemini lets it go).
std::filesystem::path upload_note(const std::filesystem::path& audio, const json::Value& piece);
// "gemini-piece-<key>.json": the name a completed interaction is kept under
// on the shelf, keyed by the piece and the question, not by its upload.
std::string piece_name(const json::Value& piece, const std::optional<std::string>& language);
// "gemini-piece-<key>-begun.json": the name, beside it, of the interaction's
// first answer while Gemini works on the piece. It names the interaction,
// which is billed from then on, so a resumed or rebuilt job waits for that
// one again; it goes once the completed answer is kept, or once Gemini says
// it failed or no longer has it.
std::string begun_name(const std::string& piece_name);
// The words of one piece's answer on the sound's timeline, sorted by start.
std::vector<engines::Word> piece_words(const json::Value& reply, double offset_s);
// A time in seconds: a number, or a text such as "1.500s".
std::optional<double> seconds(const json::Value& value);
// For piece `index` starting at `offset_s`: which of its labels are the same
// speakers as labels already in `joined` (new label → earlier label).
std::map<std::string, std::string> same_speakers(const std::vector<engines::Word>& joined,
                                                 const std::vector<engines::Word>& piece, double offset_s);

class GeminiStt final : public engines::SpeechEngine {
 public:
  // The base is used unless VARNELLE_GEMINI_STT_URL overrides it; the key
  // defaults to the saved Gemini key; the sleeper waits between polls and
  // upload attempts.
  explicit GeminiStt(engines::Setup setup = {kPublicBase});

  std::string transcribe(const std::filesystem::path& audio, const engines::Hints& hints,
                         const engines::Paid& paid, std::stop_token stop) override;
  // Error::json when the reply is not a run.
  engines::Heard parse(std::string_view reply) const override;

 private:
  engines::Setup setup_;
};

}  // namespace varnelle::gemini_stt
