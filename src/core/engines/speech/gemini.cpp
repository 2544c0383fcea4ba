/*
 * Transcribes a long sound through Gemini in overlapping pieces and joins the results. For each
 * piece transcribe() tries the kept transcript first, then an interaction begun earlier, and only
 * then cuts, uploads and asks anew; once all are finished, write() packs offsets and replies into
 * one JSON text. parse() reads that text back, collects the words of each piece, matches speaker
 * labels across the overlap and joins the pieces at a seam. The names on the shelf come from the
 * sound, the piece and the question, so changing one of these makes earlier answers unfindable.
 */
#include "core/engines/speech/gemini.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <compare>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/billed.hpp"
#include "core/media/ffmpeg.hpp"
#include "platform/process.hpp"

namespace varnelle::gemini_stt {
namespace fs = std::filesystem;
using engines::Word;
using namespace std::chrono_literals;

// A missing reply is read as null, in which piece_words() finds no words.
void read_record(const json::Reader& r, Piece& out) {
  r.expect_object("struct Piece");
  out.offset_s = r.get<double>("offset_s");
  out.uri = r.get_optional<std::string>("uri");
  auto reply = r.optional_field("reply");
  out.reply = reply ? reply->value() : json::Value();
}

void read_record(const json::Reader& r, Run& out) {
  r.expect_object("struct Run");
  out.language = r.get_optional<std::string>("language");
  out.pieces = r.get<std::vector<Piece>>("pieces");
}

std::string write(const Run& run) {
  json::Ordered pieces = json::Ordered::array();
  for (const Piece& p : run.pieces) {
    json::Ordered j = json::Ordered::object();
    j["offset_s"] = p.offset_s;
    j["uri"] = json::or_null(p.uri);
    // Goes through text because the reply is a json::Value, while the record is built as
    // json::Ordered to keep its members in the order written here.
    j["reply"] = json::Ordered::parse(p.reply.dump());
    pieces.push_back(std::move(j));
  }
  json::Ordered j = json::Ordered::object();
  j["language"] = json::or_null(run.language);
  j["pieces"] = std::move(pieces);
  return json::compact(j);
}

fs::path piece_path(const fs::path& audio, std::size_t index) {
  return audio.parent_path() / fmt::format("gemini-stt-{:02}.flac", index);
}

// The first piece is there for a sound of any length, even zero. A further one is added only when
// the sound runs more than kTail past that piece's start, so a short remainder gets no piece of
// its own. With a duration of 1 or less, d is 1.
std::vector<double> piece_offsets(double duration_s) {
  const double d = std::max(duration_s, 1.0);
  std::vector<double> out;
  for (std::size_t k = 0; k == 0 || d > static_cast<double>(k) * kPieceStep + kTail; ++k)
    out.push_back(static_cast<double>(k) * kPieceStep);
  return out;
}

void cut(const fs::path& audio, std::size_t index, double offset_s, std::stop_token stop) {
  // Mono 16 kHz FLAC fits the "audio/flac" type that request() declares. The -y flag overwrites a
  // piece left by an interrupted run, and -nostdin keeps ffmpeg from reading the program's input.
  ffmpeg::run({.args = {"-y", "-nostdin", "-v", "error", "-ss", fmt::format("{:.3f}", offset_s), "-t",
                        fmt::format("{:.3f}", kPieceLength), "-i", audio.string(), "-vn", "-ac", "1", "-ar",
                        "16000", "-c:a", "flac", piece_path(audio, index).string()}},
              std::move(stop));
}

json::Value request(const std::string& uri, const std::optional<std::string>& language) {
  json::Value config = json::Value::object();
  config["mode"] = {{"type", "verbatim"},
                    {"diarization_mode", "speaker"},
                    {"timestamp_granularities", json::Value::array({"word"})}};
  // Only "en" is passed on; with another choice, or none, the request names no language.
  if (language == "en") config["language_codes"] = json::Value::array({"en-US"});
  json::Value body = json::Value::object();
  body["model"] = "gemini-3.5-transcribe";
  body["input"] = json::Value::array({{{"type", "audio"}, {"uri", uri}, {"mime_type", "audio/flac"}}});
  body["generation_config"] = {{"transcription_config", config}};
  return body;
}

// The length is part of the key as well, so pieces cut to another kPieceLength are not taken for
// these.
json::Value piece_of(const json::Value& sound, double offset_s) {
  return {{"sound", sound}, {"offset_s", offset_s}, {"length_s", kPieceLength}};
}

// Where the address of a piece's upload is noted: in the work folder, not on
// the shelf. An upload costs nothing and Gemini lets it go after a while, so
// a rebuild, or Start over, simply uploads again.
fs::path upload_note(const fs::path& audio, const json::Value& piece) {
  return audio.parent_path() / fmt::format("gemini-upload-{}.txt", paid::key_of(piece));
}

// A finished piece answers the sound of that piece and the question asked of
// it, whichever upload carried the sound there.
std::string piece_name(const json::Value& piece, const std::optional<std::string>& language) {
  return fmt::format("gemini-piece-{}.json", paid::key_of({{"piece", piece}, {"asked", request("", language)}}));
}

// Takes a number or text such as "1.5s" or "+2s", giving 1.5 and 2. The plus is removed by hand
// because std::from_chars does not accept one. Text must be used up to its end: "1.5x" gives none,
// and so does a lone "s".
std::optional<double> seconds(const json::Value& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

namespace {

// Searches the reply to any depth for "word_info" objects, so it does not depend on where they are
// nested. Nothing inside such an object is searched further. One without text, without a readable
// start, or with only blanks for text is left out.
void walk(const json::Value& value, double offset_s, std::vector<Word>& out) {
  if (value.is_array()) {
    for (const auto& element : value) walk(element, offset_s, out);
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("type");
  if (type == value.end() || *type != "word_info") {
    // Objects keep their members in byte order, so this walks them in that order.
    for (const auto& [_, member] : value.items()) walk(member, offset_s, out);
    return;
  }
  auto text = value.find("text");
  auto start_at = value.find("start_offset");
  if (text == value.end() || !text->is_string() || start_at == value.end()) return;
  const auto start = seconds(*start_at);
  if (!start) return;
  // A missing or unreadable end leaves a word of no length, and an end before the start is raised
  // to it.
  double end = *start;
  if (auto end_at = value.find("end_offset"); end_at != value.end())
    if (const auto e = seconds(*end_at)) end = std::max(*e, *start);
  const std::string_view trimmed = utf8::trim(text->get_ref<const std::string&>());
  if (trimmed.empty()) return;
  Word word;
  word.text = std::string(trimmed);
  if (auto speaker = value.find("speaker"); speaker != value.end() && speaker->is_string())
    word.speaker = speaker->get<std::string>();
  // Gemini's times count from the start of the piece; adding the offset puts them on the clock of
  // the whole sound.
  word.start = offset_s + *start;
  word.end = offset_s + end;
  out.push_back(std::move(word));
}

double midpoint(const Word& w) { return (w.start + w.end) / 2; }

// One character from U+4E00 to U+9FFF is enough. utf8::next moves i forward, which is why the loop
// has no step of its own.
bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

}  // namespace

std::vector<Word> piece_words(const json::Value& reply, double offset_s) {
  std::vector<Word> words;
  walk(reply, offset_s, words);
  // Words with the same start keep the order in which walk() found them. std::strong_order ranks
  // every double, NaN included, as the sort needs a consistent order.
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return std::strong_order(a.start, b.start) < 0; });
  return words;
}

// Finds which earlier speaker each label of a new piece stands for, since the same voice may be
// labelled differently in each piece. Each new word in the overlap votes for the speaker of the
// earlier word nearest in time, and the pairs are then settled from most votes to fewest. With A-X
// 5, B-X 2 and B-Y 1, A becomes X, B-X is passed over because X is taken, and B becomes Y.
std::map<std::string, std::string> same_speakers(const std::vector<Word>& joined, const std::vector<Word>& piece,
                                                 double offset_s) {
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const Word& n : piece) {
    if (!(n.start < offset_s + kMatchWindow)) continue;
    const Word* best = nullptr;
    double best_distance = 0;
    for (const Word& c : joined) {
      // An earlier word that ended before this piece began cannot have been heard in both.
      if (!(c.end >= offset_s)) continue;
      const double distance = std::abs(midpoint(c) - midpoint(n));
      // The strict comparison keeps the earlier candidate when two are equally near.
      if (!best || distance < best_distance) {
        best = &c;
        best_distance = distance;
      }
    }
    // The nearest word may still be a different one, so it counts only within kMatchDistance and
    // when both words carry a speaker.
    if (best && best_distance < kMatchDistance && n.speaker && best->speaker)
      ++counts[{*n.speaker, *best->speaker}];
  }
  // Most shared words first; equal counts in byte order of (new, earlier).
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> pairs(counts.begin(), counts.end());
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::map<std::string, std::string> matched;
  std::set<std::string> taken;
  for (const auto& [pair, _] : pairs) {
    const auto& [fresh, earlier] = pair;
    // Keeps the match one to one: two new speakers are never merged into one earlier speaker.
    if (matched.count(fresh) || taken.count(earlier)) continue;
    matched.emplace(fresh, earlier);
    taken.insert(earlier);
  }
  return matched;
}

// Puts "-begun" before the ending: "x.json" becomes "x-begun.json". The name must end in ".json",
// as those of piece_name() do, because the last five characters are cut without a look.
std::string begun_name(const std::string& piece_name) {
  return piece_name.substr(0, piece_name.size() - std::string_view(".json").size()) + "-begun.json";
}

namespace {

// An answer without a status gives null, which equals none of the status names, so such an answer
// counts neither as under way nor as completed.
json::Value status_of(const json::Value& answer) {
  return answer.is_object() && answer.contains("status") ? answer["status"] : json::Value();
}

bool under_way(const json::Value& answer) {
  const json::Value status = status_of(answer);
  return status == "queued" || status == "in_progress" || status == "requires_action";
}

// The interaction begun earlier for a piece and kept as `begun`, as Gemini
// has it now; none when none is kept, or when Gemini no longer has it (the
// kept one is then worthless, and goes).
std::optional<json::Value> taken_up(const paid::Shelf& shelf, const std::string& begun,
                                    const engines::Endpoint& ep, std::stop_token stop) {
  const std::optional<std::string> kept = shelf.find(begun);
  if (!kept) return std::nullopt;
  std::string id;
  try {
    const json::Value was = json::parse(*kept);
    if (was.is_object() && was.contains("id") && was["id"].is_string()) id = was["id"].get<std::string>();
  } catch (const Error&) {
    // Not whole: it names no interaction.
  }
  // Without an id there is nothing to ask for, so the kept record is dropped just as if Gemini no
  // longer had the interaction.
  std::optional<json::Value> now = id.empty() ? std::nullopt : interaction(ep, id, stop);
  if (!now) engines::forget_quietly(shelf, begun);
  return now;
}

// Keeps Gemini's first answer for a piece: one under way as the interaction
// begun, a finished one as the piece's transcript. Any other is the run's
// to refuse.
void keep_answer(const engines::Paid& paid, const std::string& begun, const std::string& done,
                 const std::string& part, const std::string& text) {
  json::Value answer;
  try {
    answer = json::parse(text);
  } catch (const Error&) {
    // Nothing is kept from text that is not JSON; transcribe() parses the same text again and
    // fails there.
    return;
  }
  if (under_way(answer))
    paid.keep(begun, json::compact(answer), fmt::format("Gemini's interaction for {}", part));
  else if (status_of(answer) == "completed")
    paid.keep(done, json::compact(answer), fmt::format("Gemini's transcript of {}", part));
}

}  // namespace

GeminiStt::GeminiStt(engines::Setup setup) : setup_(std::move(setup)) {
  if (!setup_.key) setup_.key = [] { return gemini::key(); };
}

std::string GeminiStt::transcribe(const fs::path& audio, const engines::Hints& hints, const engines::Paid& paid,
                                  std::stop_token stop) {
  const engines::Endpoint ep = endpoint(setup_.base, setup_.key);

  Run run;
  run.language = hints.language;
  // The pieces are worked out afresh in each run. The same duration gives the same offsets, and so
  // the same names on the shelf.
  for (double offset : piece_offsets(ffmpeg::probe(audio).duration_s)) run.pieces.push_back({offset, {}, {}});

  const std::size_t total = run.pieces.size();
  for (std::size_t i = 0; i < total; ++i) {
    Piece& piece = run.pieces[i];
    const json::Value sent = piece_of(paid.sound, piece.offset_s);
    const std::string done = piece_name(sent, hints.language);
    const std::string begun = begun_name(done);
    const std::string part = fmt::format("part {} of {}", i + 1, total);
    // Asked by a run of this process that a pause ended: kept first.
    engines::await_billed(paid.shelf, begun, stop);
    if (const std::optional<std::string> kept = paid.shelf.find(done)) {
      try {
        piece.reply = json::parse(*kept);
        // The piece's uri stays empty on this path and is written as null; parse() uses only the
        // offset and the reply.
        continue;
      } catch (const Error&) {
        // Not whole: this piece is asked again, and its answer kept over it.
      }
    }
    std::optional<json::Value> answer = taken_up(paid.shelf, begun, ep, stop);
    bool kept = false;  // the answer is on the shelf as the piece's transcript
    if (!answer) {
      const fs::path noted = upload_note(audio, sent);
      try {
        // A noted address skips both the cutting and the upload.
        piece.uri = read_bytes(noted);
      } catch (const Error&) {
        // Not uploaded yet in this work folder.
      }
      if (!piece.uri) {
        cut(audio, i, piece.offset_s, stop);
        piece.uri = upload_with_retries(piece_path(audio, i), ep, stop, setup_.sleep);
        std::error_code ignored;  // a piece left behind is cut again next time
        fs::remove(piece_path(audio, i), ignored);
        // Noted only after the upload has succeeded, so a failed or paused one leaves no address
        // behind and is done again.
        write_atomic(noted, *piece.uri);
      }
      const json::Value asked = request(*piece.uri, hints.language);
      http::Request begin(http::Method::Post, ep.base + "/v1beta/interactions",
                          {{"x-goog-api-key", ep.key}, {"content-type", "application/json"}},
                          http::Body::bytes(json::compact(asked), "application/json"));
      // Set before the sender below copies the request. That copy, like those of the names and of
      // `paid`, is needed because the call can outlive this function after a pause.
      begin.limits = engines::billed_limits();
      // Billed from now on: kept before it is waited for, so a pause, a
      // failure or a quit waits for this one again instead of asking anew.
      answer = json::parse(engines::ask_billed(
          gemini_stt::service(), [begin] { return engines::exchange(begin, {}); }, paid.shelf, begun,
          {fmt::format("Gemini's interaction for {}", part), {done}},
          [paid, begun, done, part](const std::string& text) { keep_answer(paid, begun, done, part, text); }, stop));
      // A first answer that is already complete was kept by keep_answer() on the call's own
      // thread, so it need not be kept again below.
      kept = status_of(*answer) == "completed";
    }
    const http::Headers key{{"x-goog-api-key", ep.key}};
    // Follows the interaction to its end. An answer that goes from "queued" to "in_progress" to
    // "completed" takes two polls, each after a five-second wait; a status that is neither under
    // way nor completed leaves by the error at the bottom.
    for (;;) {
      const json::Value status = status_of(*answer);
      if (under_way(*answer)) {
        setup_.sleep(5s, stop);
        const std::string id = (*answer)["id"].is_string() ? (*answer)["id"].get<std::string>() : "";
        answer = json(http::Request(http::Method::Get, interaction_address(ep.base, id), key), stop);
        continue;
      }
      if (status == "completed") {
        // Kept before the begun record is forgotten. The other way round, a failure between the
        // two steps would leave neither, and the piece would be asked and billed again.
        if (!kept) paid.keep(done, json::compact(*answer), fmt::format("Gemini's transcript of {}", part));
        engines::forget_quietly(paid.shelf, begun);  // the finished answer records what the begun one did
        piece.reply = std::move(*answer);
        break;
      }
      // Ended without a transcript, by the service's own word: the next run asks anew.
      engines::forget_quietly(paid.shelf, begun);
      throw Error::message(
          fmt::format("Gemini could not transcribe {} ({}). Resume to try again.", part, status.dump()));
    }
  }
  return write(run);
}

// Joins the pieces in order. For each later piece, speakers are matched first, while both sides
// still hold the overlap; only then is the overlap cut at kCut seconds after the piece's start.
engines::Heard GeminiStt::parse(std::string_view bytes) const {
  const Run run = json::read<Run>(std::string(bytes));
  std::vector<Word> joined;
  for (std::size_t i = 0; i < run.pieces.size(); ++i) {
    const double t = run.pieces[i].offset_s;
    std::vector<Word> words = piece_words(run.pieces[i].reply, t);
    // The first piece sets the speaker labels that later pieces are matched to.
    if (i == 0) {
      joined = std::move(words);
      continue;
    }
    const auto matched = joined.empty() ? std::map<std::string, std::string>{} : same_speakers(joined, words, t);
    for (Word& w : words) {
      if (!w.speaker) continue;
      auto it = matched.find(*w.speaker);
      // An unmatched label gets the piece's index in front: "A" in piece 2 becomes "2:A", so it
      // cannot be mistaken for an "A" from another piece.
      w.speaker = it != matched.end() ? it->second : fmt::format("{}:{}", i, *w.speaker);
    }
    // Earlier words are kept when they start before the seam and new ones when they start at or
    // after it. No stretch is taken from both pieces, and the joined list stays sorted by start.
    std::erase_if(joined, [&](const Word& w) { return !(w.start < t + kCut); });
    for (Word& w : words)
      if (!(w.start < t + kCut)) joined.push_back(std::move(w));
  }

  engines::Heard heard;
  if (run.language == "zh") {
    heard.language = "zh";
  } else if (!run.language) {
    const auto cjk = std::count_if(joined.begin(), joined.end(), [](const Word& w) { return has_cjk(w.text); });
    // Chinese needs more than half of the words: with 3 of 6 the test is 6 > 6 and gives "en",
    // with 4 of 6 it gives "zh". No words at all also give "en".
    heard.language = 2 * static_cast<std::size_t>(cjk) > joined.size() ? "zh" : "en";
  } else {
    heard.language = "en";
  }
  // Done after joining, when it is known which word comes first and so goes without a space.
  // Chinese words are left unspaced.
  if (heard.language == "en")
    for (std::size_t k = 1; k < joined.size(); ++k) joined[k].text.insert(0, " ");
  heard.has_speakers = std::any_of(joined.begin(), joined.end(), [](const Word& w) { return w.speaker.has_value(); });
  heard.words = std::move(joined);
  return heard;
}

}  // namespace varnelle::gemini_stt
