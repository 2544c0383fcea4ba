// A translator's replies: each one billed, so each is kept through the paid
// door (paid.hpp) before anything reads it, under a name made from the key of
// the question it answers, and read back only for that very question.
// Thread-safe: no shared state of its own.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engines/text/translator.hpp"
#include "core/paid.hpp"

namespace varnelle::translate {

// "<what>-<key>.json": the key is made from the request as the translator is
// sent it and from the translator chosen (its kind and model), which is all
// that makes the reply what it is.
std::string reply_name(std::string_view what, const translator::TranslatorChoice& engine,
                       const translator::Request& request);

// The forms of `request` under whose keys the studio has kept its reply:
// `request` itself first, then each form an earlier version sent for the
// same question (replies.cpp lists them; a change to what goes into a
// request adds a line there, so nothing kept before it is paid for again).
std::vector<translator::Request> asked_forms(const translator::Request& request);

// The names a reply to `request` may be kept under on a shelf: reply_name()
// of each of its asked_forms(), in that order.
std::vector<std::string> reply_names(std::string_view what, const translator::TranslatorChoice& engine,
                                     const translator::Request& request);

// A reply looked up on a shelf: the name it lies under, or, when none is
// kept, the name a new one is kept under.
struct Found {
  std::string name;
  std::optional<std::string> reply;
};
// Every shelf that a reply to a request about the Khmer file `km_srt` may
// lie on: those of its film folder's translation runs, whatever run kept it
// and whether its record stands or not, and that of its cues' suggestions.
std::vector<paid::Shelf> reply_shelves(const std::filesystem::path& km_srt);

// The reply kept for the request named by `names` (reply_names) about
// `km_srt`: on `own` under the first of them it holds, else on any other
// shelf (reply_shelves) under the same key, read there (nothing moves) and
// noted as used by `own`'s run, so that a request asked by any run of the
// file is never paid for twice. Another run's reply is given only when
// `whole` finds it answers every line asked: one that failed a line is that
// run's to try again, and a new ask may fare better. With none found, the
// first of `names`, under which a new reply is kept.
Found find_reply(const paid::Shelf& own, const std::filesystem::path& km_srt, const std::vector<std::string>& names,
                 const std::function<bool(const std::string&)>& whole);

// Keeps `reply` on `shelf` under `name`. When the disk refuses it, it stays
// held in memory under that name, and the error thrown says so: `what` names
// the reply ("the reply for cues 1–50") there and while it is held, and
// `next` is how the user has it read without paying again ("resume", "ask
// again").
void keep_reply(const paid::Shelf& shelf, const std::string& name, std::string reply, std::string_view what,
                std::string_view next);

// Replies earlier versions of the studio kept in a job's work folder, as
// "<what>-<16 hex digits>.json": whether a file (named relative to the
// folder) is one, which a rebuild leaves; and the one that answers `request`
// (in any of its asked_forms()) at `what`, copied onto `shelf` under `name`,
// or none.
bool is_earlier_reply(const std::filesystem::path& name);
std::optional<std::string> adopt_earlier(const paid::Shelf& shelf, const std::filesystem::path& work,
                                         std::string_view what, const translator::TranslatorChoice& engine,
                                         const translator::Request& request, const std::string& name);

}  // namespace varnelle::translate
