// Jobs group: list_jobs, pause_job, resume_job, discard_job, debug_log.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/jobs/control.hpp"

namespace varnelle::commands {

void register_jobs(Dispatcher& d) {
  d.add("list_jobs", Runs::Async, [](App& app, const Args&) -> Reply {
    const auto library = settings(app).library_dir;
    const auto running = app.running.jobs();  // taken once, before any file is read
    return JsonText{blocking([&] { return jobs::list_library(library, running); })};
  });

  d.add("pause_job", Runs::Sync, [](App& app, const Args& args) -> Reply {
    const auto id = args.get<std::string>("id");
    // The page names the job's folder; a plug-in may not.
    const auto dir = args.optional<std::string>("dir");
    jobs::pause(app.running, dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt, id);
    return {};
  });

  d.add("resume_job", Runs::Sync, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto id = args.get<std::string>("id");
    return json::Ordered(jobs::resume(app, dir, id));
  });

  d.add("discard_job", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto id = args.get<std::string>("id");
    blocking([&] { jobs::discard(app.running, dir, id); });
    return {};
  });

  d.add("debug_log", Runs::Sync, [](App&, const Args& args) -> Reply {
    args.get<std::string>("text");  // read and dropped: nothing is logged
    return {};
  });
}

}  // namespace varnelle::commands
