// The rows of the search's table, one function per job kind or screen.
#pragma once
#include <optional>
#include <vector>

#include "writes/search.hpp"

namespace varnelle::testing::writes {

std::vector<Scenario> transcribe_rows();
std::vector<Scenario> translate_rows();
std::vector<Scenario> voice_rows();
std::vector<Scenario> render_rows();
std::vector<Scenario> publish_rows();
std::vector<Scenario> dub_rows();

// What rows of several kinds share. The variable that carries the fake
// Gemini's address to a child studio.
inline constexpr const char* kGeminiBase = "VARNELLE_TEST_GEMINI_BASE";

// A film of tone in a small video,
// "Film" of stem "film", with its media facts.
void tone_film(const World& w, double seconds = 3);
// The first cue of the film's English transcript typed over in the editor
// and saved; none before there is a transcript.
std::optional<Edit> edit_transcript(Driver& d);

}  // namespace varnelle::testing::writes
