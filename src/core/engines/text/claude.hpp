// The `claude` translator: the user's own `claude` command-line tool, run
// once per request on the user's own sign-in (the studio holds no key for
// it). It gets the Gemini translator's instruction as its system prompt, the
// same input on standard input and the same reply schema; its standard
// output, saved byte for byte, is the raw reply.
// Thread-safe: runs share nothing; two may run at once.
#pragma once
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/engines/text/translator.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace varnelle::claude {

// The helper lookup's "claude", else HOME/.local/bin/claude, else
// HOME/.claude/local/claude; the lookup's error when none is a file.
std::filesystem::path find();

// One non-interactive run of `program` for `request` with `model`: no tools,
// no settings, no session kept, the reply shaped by the schema; run in the
// system's temporary folder without the API credentials of this process's
// environment, so the tool uses the user's subscription.
process::Command command(const std::filesystem::path& program, const std::string& model,
                         const translator::Request& request);

// The reason of a run whose output says "is_error": true ("no reason given"
// when it names none); none for any other output.
std::optional<std::string> refusal(std::string_view out);

// Judges a finished run: its standard output is the raw reply, even after a
// failing exit when it begins with "{"; a refusal, or a failing exit with no
// such output, is a message (with the start of standard error).
std::string judge(const process::Output& run);

class Claude final : public translator::Translator {
 public:
  // `limits.stall`: how long a run may go without a line of output (the tool
  // prints its answer at the end, so this bounds the whole run); none: no
  // limit.
  explicit Claude(std::string model, http::Limits limits = {}) : model_(std::move(model)), limits_(limits) {}
  // Runs the tool with the request's input on standard input and waits for
  // it; a stop kills its process group at once, and so does the stall limit,
  // as "Claude could not run (it said nothing for {}).".
  std::string translate(const translator::Request& request, const engines::Kept& kept, std::stop_token stop) override;
  // The lines of "structured_output", else of the JSON in "result".
  translator::Pairs parse(std::string_view reply) const override;

 private:
  std::string model_;
  http::Limits limits_;
};

}  // namespace varnelle::claude
