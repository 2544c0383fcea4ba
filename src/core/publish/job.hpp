// The publish job: one series and its episodes put on a publishing site, in
// 1 + E resumable parts of the shared part loop.
//   part 0: the series: the chosen one found in the site's list, or the
//           poster and banner uploaded and a new series created;
//   part n: episode n uploaded and added to the series.
// Markers (markers.hpp) carry the series id to the episode parts and record
// each episode the site holds, by its series and its file, so no run asks
// the site again for what it holds: not a resume, not a job rebuilt for a
// changed request, not another request to the same series (on_site.hpp). A
// request that would change what the site holds, or post again an episode it
// holds as another cut, is refused, at the start and by any part that finds
// an earlier run's call made it. Part 0 keeps the hashes of the episode files
// as the job begins ("inputs.json"), and a resume refuses to go on from an
// episode file changed since, so no series is finished from two cuts. Each
// run signs in once, on the first part that needs the site.
// Every wait on the site ends at once on a pause. Making the series and
// adding an episode run to their end all the same (jobs/lasting.hpp), and
// record their marker themselves, so neither a pause nor a quit has the next
// run ask again; only a success writes a marker. A marker the disk refuses is
// held by the door for paid answers, and fails the part saying so: the job
// never ends as if it were recorded, and the next look at it writes it.
// What is asked is written down before it is asked (markers.hpp), so a run
// that stopped between the site's answer and its marker (a crash, or an
// answer lost) takes what the site made then, instead of making it again:
// only by what tells this folder's request from another folder's, an
// episode's own title and uploaded video on the series' listing, a series'
// own web address. A site without that listing is read by the series'
// episode count, kept at the ask, once every post to the series the studio
// knows of since is taken out (count.hpp, known.hpp): another film's episode
// is never taken for this one's. A series another job of the studio made is
// never taken for this job's. A series asked without a web address that the
// site may have made, and an episode the count cannot tell, stop the job,
// saying what to check on the site and what to choose; the user's choice is
// kept on the ask, and the next run does what was chosen. A site may still
// be at work on what it was asked after its answer was lost (a gateway gave
// up on it, the line dropped): what it does not show yet is taken as not
// made only once a settling time (client.hpp's kSiteSettle) has passed
// since the answer was lost; a run before then waits for it, saying on the
// job until when, and a pause ends the wait at once. Only a refusal (a
// 4xx answer: the site made nothing) or a request that never reached the
// site lets go of an ask; any other failure leaves it to be settled, and a
// failure never ends the job "Finished". An ask an earlier version let go of
// after a 5xx is made again from its failed record (earlier.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engines/cloud.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/keys.hpp"
#include "core/library/manifest.hpp"
#include "core/publish/client.hpp"
#include "core/publish/markers.hpp"
#include "core/publish/request.hpp"

namespace varnelle::publish {

// The request a saved publish job holds; none when it holds none that reads.
std::optional<Settings> request_of(const jobs::Job& job);

// The request's checks, in order; the first that fails is thrown as a message.
void check(const Settings& request);

// "publish-" and 16 hex digits from the site's base address and the series:
// its slug and title for a new one, its id and season for one on the site.
std::string job_id(const Settings& request);

// The id of the job a request goes on with: the newest publish job of its
// folder for the same site, the same target (a new series, or the same
// series on the site) and at least one of the same episode files, whatever
// else the request changes; else job_id(request). So a fixed title or an
// added episode never starts a second job that would make a second series
// or post an episode again.
std::string job_for(const Settings& request);

// Checks the request, then refuses it when it changes what the site holds
// from the job `id` (on_site.hpp); then the saved unfinished job of the same
// request, or a new one, its work folder emptied of all but its markers.
// Without an id, the one of job_for().
jobs::Job job(const Settings& request);
jobs::Job job(const Settings& request, const std::string& id);

// Keeps `choice` on each ask of the job `id` that is still open: an episode
// of its series asked from the request's folder, with no marker. The next
// run of the job settles them by it. Throws the write's error.
void choose(const Settings& request, const std::string& id, Choice choice);

// The web-address form of a text: lower case, ASCII letters and digits, runs
// of anything else as one "-", at most 80 characters; may be empty.
std::string slug(std::string_view text);

// The parts of one publish job, built afresh for each run.
class Parts final : public jobs::Steps {
 public:
  // Throws the JSON error when the job's settings are not a request.
  // `settle`: how long the site may still be at work on what it was asked
  // after the answer was lost.
  explicit Parts(const jobs::Job& job, keys::KeyStore& keys = keys::shared(),
                 engines::Sleeper sleep = engines::real_sleeper(), const http::Limits& limits = site_limits(),
                 std::chrono::milliseconds settle = site_settle());
  // The first episode part done from a file that has changed since the job
  // began; that part then refuses to go on.
  std::optional<jobs::Stale> stale(const jobs::Job& job) override;
  void part(std::uint32_t index, jobs::Ctx& ctx) override;

  const Settings& settings() const { return settings_; }

 private:
  // The run's signed-in client: signs in on first need, raced against the pause.
  const Client& client(jobs::Ctx& ctx);
  void find_series(jobs::Ctx& ctx, const std::filesystem::path& work);
  // `begun`: the files as part 0 found them, the pictures among them.
  void create_series(jobs::Ctx& ctx, const std::filesystem::path& work, const manifest::Hashes& begun);
  void add_episode(std::uint32_t n, jobs::Ctx& ctx, const std::filesystem::path& work);

  Settings settings_;
  keys::KeyStore& keys_;
  engines::Sleeper sleep_;
  http::Limits limits_;
  std::chrono::milliseconds settle_;
  std::optional<Client> client_;
};

// The text fields of a new series' form, in the site's order.
std::vector<http::Part> series_form(const Series& series, const std::optional<std::string>& poster,
                                    const std::optional<std::string>& banner);

// A price with two decimals; below zero, and not a number, as "0.00".
std::string price_text(double price);

}  // namespace varnelle::publish
