#include "core/translate/replies.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/jobs/job.hpp"
#include "core/translate/alternatives.hpp"

namespace varnelle::translate {

std::string reply_name(std::string_view what, const translator::TranslatorChoice& engine,
                       const translator::Request& request) {
  json::Value asked = json::Value::object();
  translator::to_json(asked["engine"], engine);
  asked["request"] = json::Value(json::Ordered(request));
  return fmt::format("{}-{}.json", what, paid::key_of(asked));
}

namespace {

// A form of a request that an earlier version of the studio sent for the
// same question, so its reply lies under that form's key: `of` gives it, or
// none for a request that version sent as this one does.
struct EarlierForm {
  const char* change;  // what this version sends otherwise
  std::optional<translator::Request> (*of)(const translator::Request& request);
};

// Every change to what goes into a request since replies were kept by key,
// one line each, the latest last.
constexpr EarlierForm kEarlierForms[] = {
    {"a shorter line's request no longer carries \"fit to length\", since it is always fitted",
     [](const translator::Request& request) -> std::optional<translator::Request> {
       if (request.task != translator::Task::Shorter || request.fit_length) return std::nullopt;
       translator::Request earlier = request;
       earlier.fit_length = true;
       return earlier;
     }},
};

}  // namespace

std::vector<translator::Request> asked_forms(const translator::Request& request) {
  std::vector<translator::Request> forms{request};
  for (const EarlierForm& form : kEarlierForms)
    if (std::optional<translator::Request> earlier = form.of(request)) forms.push_back(std::move(*earlier));
  return forms;
}

std::vector<std::string> reply_names(std::string_view what, const translator::TranslatorChoice& engine,
                                     const translator::Request& request) {
  std::vector<std::string> names;
  for (const translator::Request& form : asked_forms(request)) names.push_back(reply_name(what, engine, form));
  return names;
}

std::vector<paid::Shelf> reply_shelves(const std::filesystem::path& km_srt) {
  std::vector<paid::Shelf> shelves;
  for (auto& [id, shelf] : jobs::Job::shelves(dir_of(km_srt)))
    if (id.starts_with("translate-")) shelves.push_back(std::move(shelf));  // every translation run's id (plan.cpp)
  shelves.push_back(alternatives_shelf(km_srt));
  return shelves;
}

Found find_reply(const paid::Shelf& own, const std::filesystem::path& km_srt, const std::vector<std::string>& names,
                 const std::function<bool(const std::string&)>& whole) {
  for (const std::string& name : names)
    if (std::optional<std::string> reply = own.find(name)) return {name, std::move(reply)};
  // Asked by another run under another step's name: the key is what the reply answers.
  const std::filesystem::path mine = own.dir().lexically_normal();
  for (const paid::Shelf& other : reply_shelves(km_srt)) {
    if (other.dir().lexically_normal() == mine) continue;
    for (const std::string& kept : other.names()) {
      for (const std::string& name : names) {
        const std::size_t cut = name.rfind('-');
        if (cut == std::string::npos || !kept.ends_with(std::string_view(name).substr(cut))) continue;
        const std::optional<std::string> reply = other.find(kept);  // a look: noted below, once it is given
        if (reply && whole(*reply)) return {name, own.find_on(other, kept)};
      }
    }
  }
  return {names.front(), std::nullopt};
}

void keep_reply(const paid::Shelf& shelf, const std::string& name, std::string reply, std::string_view what,
                std::string_view next) {
  try {
    shelf.keep(name, std::move(reply), what);
  } catch (const Error& e) {
    throw Error::io(fmt::format("{} could not be saved, so it is held and is not paid for again: free some space "
                                "and {} before quitting the studio. The disk said: {}",
                                paid::sentence_start(what), next, e.text()));
  }
}

bool is_earlier_reply(const std::filesystem::path& name) {
  const std::string text = name.filename().string();
  return name.parent_path().empty() && text.starts_with("batch-") && text.ends_with(".json") &&
         (text.find("-reply-") != std::string::npos || text.find("-again-") != std::string::npos);
}

std::optional<std::string> adopt_earlier(const paid::Shelf& shelf, const std::filesystem::path& work,
                                         std::string_view what, const translator::TranslatorChoice& engine,
                                         const translator::Request& request, const std::string& name) {
  std::optional<std::string> reply;
  for (const translator::Request& form : asked_forms(request)) {
    // Those versions keyed a reply by 16 hex digits of the request and the translator.
    const std::string key =
        digest::sha256_hex("[" + translator::compact(form) + "," + json::compact(json::Ordered(engine)) + "]")
            .substr(0, 16);
    try {
      reply = read_bytes(work / fmt::format("{}-{}.json", what, key));
      break;
    } catch (const Error&) {
      // None kept there under this form.
    }
  }
  if (!reply) return std::nullopt;
  // Copied, not moved: the earlier file stays until the run is done.
  keep_reply(shelf, name, *reply, "a reply kept by an earlier version", "resume");
  return reply;
}

}  // namespace varnelle::translate
