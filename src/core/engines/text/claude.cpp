/*
 * Translates a batch of cues by running the `claude` command once and reading the JSON it prints.
 * translate() finds the program, starts it with the prompt and schema shared with the Gemini
 * translator, writes the cues to its standard input and passes the finished run to judge().
 * judge() separates a run that failed from a reply worth keeping, and returns the reply's bytes
 * unchanged. parse() then turns those bytes into numbered lines, checking the error flag again
 * because it sees nothing but the bytes.
 */
#include "core/engines/text/claude.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/text/gemini.hpp"
#include "core/media/helpers.hpp"
#include "platform/pausable.hpp"

namespace varnelle::claude {
namespace fs = std::filesystem;
namespace {

using json::member;

// A flag that is missing or not a boolean counts as no error.
bool is_error(const json::Value& reply) {
  const auto* flag = member(reply, "is_error");
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::string result_or(const json::Value& reply, const char* fallback) {
  const auto* result = member(reply, "result");
  return result && result->is_string() ? result->get<std::string>() : fallback;
}

// The answer list: "structured_output"'s "lines", else the "lines" of the
// JSON text in "result".
const json::Value& answer_list(const json::Value& reply, json::Value& from_result) {
  // The returned reference points into `reply` or into `from_result`, so both must outlive its
  // use. A missing or null "lines" moves on to the text in "result"; one of another type is an
  // error at once.
  const json::Value* lines = member(reply, "structured_output");
  if (lines) lines = member(*lines, "lines");
  if (lines && !lines->is_null()) {
    if (!lines->is_array()) throw Error::message("the reply had no lines");
    return *lines;
  }
  try {
    from_result = json::parse(utf8::trim(result_or(reply, "")));
  } catch (const Error& e) {
    throw translator::not_the_json_asked_for(e);
  }
  const auto* listed = member(from_result, "lines");
  if (!listed || !listed->is_array()) throw Error::message("the reply had no lines");
  return *listed;
}

}  // namespace

// When the usual lookup fails, two install places under the home folder are tried. If neither
// holds a regular file, the lookup's own error is thrown again.
fs::path find() {
  try {
    return ffmpeg::find_tool("claude");
  } catch (const Error&) {
    const char* home = std::getenv("HOME");
    const fs::path base = home ? fs::path(home) : fs::path();
    for (const fs::path& candidate : {base / ".local/bin/claude", base / ".claude/local/claude"}) {
      // With an error code, a candidate that cannot be examined is passed over and does not end
      // the search with an exception.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    throw;
  }
}

process::Command command(const fs::path& program, const std::string& model, const translator::Request& request) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = {"-p",
              "--output-format",
              "json",
              "--model",
              model,
              "--system-prompt",
              gemini::instructions(request),
              "--tools",
              "",
              "--strict-mcp-config",
              "--setting-sources",
              "",
              "--no-session-persistence",
              "--disable-slash-commands",
              "--json-schema",
              json::compact(gemini::schema())};
  // The tool must run on the user's subscription, never on a key that
  // happens to be in this process's environment.
  cmd.env = {{"ANTHROPIC_API_KEY", std::nullopt}, {"ANTHROPIC_AUTH_TOKEN", std::nullopt}};
  std::error_code ec;
  cmd.cwd = fs::temp_directory_path(ec);
  if (ec) throw Error::io(ec);
  // The reply is saved byte for byte, so it is never decoded here.
  cmd.raw_out = true;
  return cmd;
}

// Gives the reason only when the output is JSON with its error flag set. An empty result therefore
// means "no refusal found", not that the run succeeded.
std::optional<std::string> refusal(std::string_view out) {
  json::Value reply;
  try {
    reply = json::parse(out);
  } catch (const Error&) {
    return std::nullopt;  // not JSON: no refusal to read
  }
  if (!is_error(reply)) return std::nullopt;
  return result_or(reply, "no reason given");
}

namespace {

Error could_not_run(std::string_view reason) {
  return Error::message(fmt::format("Claude could not run ({}). Check the internet connection and your Claude usage "
                                    "limit, then resume; the translation continues from this batch.",
                                    reason));
}

}  // namespace

// The refusal is looked for first, whatever the exit status, because its reason says more than the
// status does. A failed run whose output starts with '{' and holds no refusal is still returned,
// leaving parse() to accept or reject it.
std::string judge(const process::Output& run) {
  const std::string& out = run.out;
  if (const auto reason = refusal(out)) throw could_not_run(*reason);
  if (!run.success() && (out.empty() || out.front() != '{')) {
    const std::string said(utf8::trim(run.err));
    // Trimmed again after the cut, since the first 300 characters may end in a space or line break
    // just before the full stop.
    throw Error::message(fmt::format("Claude stopped: {}. Check that `claude` is signed in, then resume.",
                                     utf8::trim_end(engines::first_chars(said, 300))));
  }
  return out;
}

std::string Claude::translate(const translator::Request& request, const engines::Kept&, std::stop_token stop) {
  fs::path program;
  try {
    program = find();
  } catch (const Error&) {
    throw Error::message(
        "The `claude` command was not found. Install Claude Code and sign in with your subscription (`claude`, "
        "then /login), then resume.");
  }
  process::Child child = process::Child::start(command(program, model_, request));
  child.write_stdin(json::compact(gemini::input(request)));
  // Closing the input marks the end of the cues; the tool would otherwise go on waiting for more.
  child.close_stdin();
  if (!limits_.stall) return judge(child.wait(std::move(stop)));

  // The watch joins the caller's stop with the silence limit in one token. Output on either stream
  // counts as a sign of life and restarts the wait.
  pausable::StallWatch watch(stop, *limits_.stall);
  const auto heard = [&watch](std::string_view) { watch.heard(); };
  try {
    return judge(child.wait(watch.token(), heard, heard));
  } catch (const Error& e) {
    // A stall and a user's pause both surface as a paused error. Only a stall falls through to the
    // message below; a pause and other errors go on to the caller unchanged.
    if (!e.is_paused() || !watch.stalled()) throw;
  }
  // The limit is counted in milliseconds and shown in seconds: 90000 reads "90 s" and 1500 reads
  // "1.5 s".
  throw could_not_run(fmt::format("it said nothing for {:g} s", static_cast<double>(limits_.stall->count()) / 1000.0));
}

translator::Pairs Claude::parse(std::string_view reply_bytes) const {
  const json::Value reply = json::parse(reply_bytes);
  if (is_error(reply))
    throw Error::message(fmt::format(
        "Claude refused the run ({}). If it is a usage limit, wait for it to reset, then resume.",
        result_or(reply, "no reason given")));
  // Declared here because `list` may refer into it until the loop ends.
  json::Value from_result;
  const json::Value& list = answer_list(reply, from_result);

  translator::Pairs out;
  out.reserve(list.size());
  for (const auto& element : list) {
    const auto* n = member(element, "n");
    const auto* km = member(element, "km");
    // The number must be a whole one that fits 32 bits: 4294967295 passes, while 4294967296, -1
    // and 3.5 are refused. The sign is checked before the unsigned read, which would turn a
    // negative into a huge value.
    const bool numbered = n && (n->is_number_unsigned() || (n->is_number_integer() && n->get<std::int64_t>() >= 0)) &&
                          n->get<std::uint64_t>() <= 0xFFFFFFFFu;
    // One bad line rejects the whole reply, so no partial batch is returned.
    if (!numbered || !km || !km->is_string())
      throw Error::message("a line in the reply had no cue number or no Khmer");
    out.emplace_back(static_cast<std::uint32_t>(n->get<std::uint64_t>()), km->get<std::string>());
  }
  return out;
}

}  // namespace varnelle::claude
