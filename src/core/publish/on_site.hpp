// What the site holds from a publish job, by its markers, and the rule that a
// request never changes it silently: a series the job made keeps the words,
// prices, flags and pictures it was made with, and an episode it posted keeps
// its title and season, since the studio cannot change either on the site.
// A request that asks otherwise is refused before anything is sent, with what
// the site holds and what to do.
// Thread-safe: reads files only.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/publish/request.hpp"

namespace varnelle::publish {

// Each detail the site holds from the job whose work folder is `work` that
// `request` would change, in the user's words, in the request's order (the
// series first, then its episodes); none when it changes nothing there.
// `saved` is the request the job last ran with: it says what markers written
// before they recorded it hold.
std::vector<std::string> changes_on_site(const std::filesystem::path& work, const std::optional<Settings>& saved,
                                         const Settings& request);

// Throws Error::message naming what changes_on_site() finds, with the
// series' address on the site; nothing when it finds nothing.
void refuse_changes_on_site(const std::filesystem::path& work, const std::optional<Settings>& saved,
                            const Settings& request);

}  // namespace varnelle::publish
