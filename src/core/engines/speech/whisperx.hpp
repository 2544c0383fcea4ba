// WhisperX on the user's own computer, through the offline add-on: one
// "transcribe" request per run, with progress, free and without uploading
// anything. The reply is the add-on's answer as compact JSON; parse() turns
// it into timed words.
// Thread-safe: no shared state.
#pragma once
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engines/speech/engine.hpp"
#include "core/keys.hpp"

namespace varnelle::whisperx {

// Called for every progress line of the add-on: its fraction and its note.
using Progress = std::function<void(float fraction, const std::string& note)>;

// Runs the add-on on `audio`. Speakers are told apart only when a Hugging
// Face token is saved; a keychain failure counts as no token. Throws
// Error::paused() as soon as `stop` fires (the add-on is killed).
std::string transcribe(const std::filesystem::path& audio, const engines::Hints& hints, const Progress& progress,
                       std::stop_token stop, keys::KeyStore& keys = keys::shared());

// Error::json when the reply is not a WhisperX reply; a message when it
// holds no timed word.
engines::Heard parse(std::string_view reply);

}  // namespace varnelle::whisperx
