// Transcription group: the quote, the start, and opening and saving a
// transcript for the editor. The start's rules live in core/transcribe/start.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/transcribe/start.hpp"
#include "core/transcribe/transcript.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;

// Each body reads its arguments first, then hands the work to blocking(). The inner lambdas
// capture those locals by reference, which holds because blocking() gives back the lambda's own
// result before the body returns.
void register_transcribe(Dispatcher& d) {
  d.add("transcribe_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto engine = args.optional<std::string>("engine");
    // Loaded from the configuration folder for this call, so a changed setting counts from the
    // next quote. quote() gets this copy, while start() below gets the whole handle.
    const Settings settings = varnelle::settings(app);
    return json::Ordered(blocking([&] { return transcribe::quote(settings, dir, engine); }));
  });

  d.add("start_transcribe", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto req = args.get<transcribe::StartTranscribe>("req");
    return json::Ordered(blocking([&] { return transcribe::start(app, req); }));
  });

  d.add("open_transcript", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    return json::Ordered(blocking([&] { return transcribe::open(path); }));
  });

  d.add("save_transcript", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    const auto transcript = args.get<transcribe::Transcript>("transcript");
    // save() gives nothing back, so the command answers with an empty Reply.
    blocking([&] { transcribe::save(path, transcript); });
    return {};
  });
}

}  // namespace varnelle::commands
