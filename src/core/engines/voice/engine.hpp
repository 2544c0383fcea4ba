// What every voice engine offers: speak one line into the bytes of an audio
// file (a WAV most of the time; the voice job converts whatever comes back),
// and the three ways it can fail, which tell the voice job what to do next.
// An engine whose lines a service bills asks through the door for billed
// calls (billed.hpp): each line is noted before it is sent and kept as its
// caller says.
// Thread-safe: engines keep no state between calls but what their own
// headers name.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/engines/billed.hpp"

namespace varnelle::engines {

// Why an engine gave no clip.
// - LineFailed: this line cannot be spoken (too long, refused, no audio); the
//   message is shown on the cue and the job goes on with the next one.
// - Stop: the job cannot go on (no key, a spent quota, a helper that failed);
//   it fails with the error's text, and a resume goes on from there.
// - Busy: the engine is away for now; the job waits and asks again. Its
//   message has no full stop, since the job sets it inside its own sentence.
// A pause is no SpeakError: it travels as Error::paused().
class SpeakError : public std::exception {
 public:
  enum class Kind { LineFailed, Stop, Busy };

  static SpeakError line_failed(std::string message) { return SpeakError(Kind::LineFailed, std::move(message)); }
  static SpeakError stop(Error error) { return SpeakError(std::move(error)); }
  static SpeakError busy(std::string message) { return SpeakError(Kind::Busy, std::move(message)); }

  Kind kind() const { return kind_; }
  // The message of LineFailed and Busy; the error's text for Stop.
  const std::string& message() const { return error_ ? error_->text() : message_; }
  // The error of Stop; for the other kinds, the message as Error::message.
  Error error() const { return error_ ? *error_ : Error::message(message_); }
  const char* what() const noexcept override { return message().c_str(); }

 private:
  SpeakError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit SpeakError(Error error) : kind_(Kind::Stop), error_(std::move(error)) {}
  Kind kind_;
  std::string message_;
  std::optional<Error> error_;
};

class VoiceEngine {
 public:
  virtual ~VoiceEngine() = default;
  // The clip of `text` in `voice` (a catalogue id), `pitch_st` semitones off
  // its natural pitch and at `pace` (1 is its normal pace), as the bytes of
  // an audio file. Throws SpeakError, or Error::paused() soon after `stop`
  // fires (everything it started stops with it).
  virtual std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                            std::stop_token stop) = 0;
};

// A voice engine each of whose lines a service bills.
class BilledVoiceEngine {
 public:
  virtual ~BilledVoiceEngine() = default;
  // As VoiceEngine::speak, through the door: the clip is kept as `kept` says
  // before it is given back, and one kept already is given back unasked. A
  // line whose answer is lost after the service may have made it (a
  // gateway's page, a connection closed once the request went, a cut answer,
  // a stall) is never asked again by the engine: it throws the door's words
  // that it was paid for and is lost (an Error, which stops the job).
  virtual std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                            const Kept& kept, std::stop_token stop) = 0;
};

}  // namespace varnelle::engines
