#include "core/translate/alternatives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "core/translate/replies.hpp"
#include "core/translate/result.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Request;
using translator::Task;

namespace {

// Cue `n`'s line in `reply`, the reply to `request`. Throws Error::message
// when the reply says nothing usable of it.
std::string line_of(const Settings& settings, const Request& request, std::uint32_t n, const std::string& reply) {
  const translator::Accepted accepted = translator::accept(request, settings.engine.parse(reply));
  if (const auto it = accepted.failed.find(n); it != accepted.failed.end())
    throw Error::message(fmt::format("The suggestion for cue {} was unusable: {}.", n, it->second));
  return accepted.lines.at(n);
}

bool usable(const Settings& settings, const Request& request, std::uint32_t n, const std::string& reply) {
  try {
    line_of(settings, request, n, reply);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// One request: the kept reply, else the translator's (kept before it is
// read); the accepted line of cue `n`. `held` is set when the disk refused
// the reply. A reply that cannot be used is forgotten, so the next call asks
// again.
std::string ask(const Settings& settings, const Request& request, std::uint32_t n, const http::Limits& limits,
                std::stop_token stop, bool& held) {
  const paid::Shelf shelf = alternatives_shelf(settings.out);
  auto [name, reply] = find_reply(shelf, settings.out, alternative_names(settings, request),
                                  [&](const std::string& r) { return usable(settings, request, n, r); });
  if (!reply) {
    const engines::Billed billed{
        fmt::format("the {} suggestion for cue {}", request.task == Task::Shorter ? "shorter" : "closer", n), {},
        engines::Told::ByAnswer};
    const auto kept_held = std::make_shared<std::atomic<bool>>(false);
    try {
      reply = settings.engine.translate(
          request,
          {shelf, name, billed,
           [shelf, name, what = billed.what, kept_held](const std::string& r) {
             try {
               keep_reply(shelf, name, r, what, "ask again");
             } catch (const Error&) {
               *kept_held = true;
               throw;
             }
           }},
          stop, limits);
    } catch (const Error&) {
      held = *kept_held;
      throw;
    }
  }
  return shelf.read_or_forget(name, *reply, [&](const std::string& r) { return line_of(settings, request, n, r); });
}

}  // namespace

void to_json(json::Ordered& j, const Alternatives& a) {
  j = json::Ordered::object();
  j["shorter"] = a.shorter;
  j["closer"] = a.closer;
}

paid::Shelf alternatives_shelf(const fs::path& km_srt) {
  return paid::Shelf(dir_of(km_srt) / ".work" / "translate" / "alternatives");
}

std::vector<std::string> alternative_names(const Settings& settings, const Request& request) {
  json::Value task;
  translator::to_json(task, request.task);
  return reply_names(task.get<std::string>(), settings.engine, request);
}

std::string alternative_name(const Settings& settings, const Request& request) {
  return alternative_names(settings, request).front();
}

Alternatives alternatives(const Settings& settings, std::uint32_t n, const http::Limits& limits,
                          std::stop_token outside) {
  const State state = State::load(settings.out);
  const auto source = state.source_path(settings.out);
  if (!source) throw Error::message("This translation has no record of its source file.");
  const std::vector<srt::Cue> cues = read_srt(*source);
  check_numbers(cues, *source);  // the recorded source need not be the one the start checked
  const auto at = std::find_if(cues.begin(), cues.end(), [n](const srt::Cue& c) { return c.n == n; });
  if (at == cues.end()) throw Error::message(fmt::format("Cue {} is not in the source file.", n));
  const auto km = read_km(settings.out);
  if (const auto it = km.find(n); it == km.end() || it->second.empty())
    throw Error::message(fmt::format("Cue {} has no Khmer yet. Retranslate it first.", n));

  CueRefs context;
  for (auto it = at - std::min<std::ptrdiff_t>(3, at - cues.begin()); it != at; ++it) context.push_back(&*it);
  const Request requests[2] = {request(settings, Task::Shorter, {&*at}, context, km),
                               request(settings, Task::Closer, {&*at}, context, km)};

  // Both requests are in flight at once; the first failure stops the other,
  // but a paid answer told lost: each loss is told in this one answer, not
  // one press at a time.
  std::stop_source stop;
  const std::stop_callback stopped(outside, [&stop] { stop.request_stop(); });
  std::mutex mutex;
  std::optional<Error> failure;
  std::string told;  // the losses told, in one text
  std::string texts[2];
  {
    std::jthread runs[2];
    for (int i = 0; i < 2; ++i)
      runs[i] = std::jthread([&, i] {
        bool held = false;
        try {
          texts[i] = ask(settings, requests[i], n, limits, stop.get_token(), held);
        } catch (...) {
          const Error e = to_error(std::current_exception());
          const std::lock_guard lock(mutex);
          if (paid::tells_a_loss(e.text())) {
            told += (told.empty() ? "" : " ") + e.text();
            return;
          }
          if (!failure) failure = e;
          if (!held) stop.request_stop();
        }
      });
  }
  if (!told.empty() && !(failure && failure->is_paused()))
    throw Error::message(failure ? told + " " + failure->text() : told);
  if (failure) throw *failure;
  return {std::move(texts[0]), std::move(texts[1])};
}

}  // namespace varnelle::translate
