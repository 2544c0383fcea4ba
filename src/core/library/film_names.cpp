/*
 * Decides which names in a film folder belong to steps and builds an import name that avoids them:
 * import_name() puts up to two candidates to is_step_name(), while is_source() and over_source()
 * serve the opposite check, a step's output against the film's source.
 */
#include "core/library/film_names.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace varnelle::manifest {

bool is_step_name(std::string_view stem, std::string_view name) {
  // Matching is exact here, so the stem and the name must come in lower case, as create_film()
  // passes them.
  for (std::string_view own : {"film.json", "film.tmp~", "glossary.json", "glossary.tmp~"})
    if (name == own) return true;
  const std::string lead = std::string(stem) + ".";
  if (!name.starts_with(lead)) return false;
  const std::string_view rest = name.substr(lead.size());
  // "km " starts the chunks of the export or the sample split into the folder.
  if ((rest.starts_with("km.") || rest.starts_with("km ")) && !rest.ends_with(".srt")) return true;
  if (rest == "thumbnail.jpg" || rest == "banner.jpg") return true;
  // Behind a language: a transcript's speakers; behind any output: its writer's temporary file.
  return rest.ends_with(".speakers.json") || rest.ends_with(".tmp~");
}

std::string import_name(std::string_view stem, std::string_view rest, std::string_view ext) {
  const std::string tidy = fmt::format("{}{}.{}", stem, rest, ext);
  if (!is_step_name(stem, tidy)) return tidy;
  const std::string plain = fmt::format("{}.{}", stem, ext);
  if (!is_step_name(stem, plain)) return plain;
  // No third check is needed: "-" follows the stem where a step's name has ".", and none of the
  // folder's own names contains "-imported".
  return fmt::format("{}-imported.{}", stem, ext);
}

bool is_source(const Film& film, std::string_view name) {
  return film.manifest.source && unicode::lower(*film.manifest.source) == unicode::lower(name);
}

Error over_source(const Film& film, std::string_view what) {
  return Error::message(fmt::format(
      "{} would be written over {}, the film's own video or audio. Import that file again: the new film's copy "
      "gets a name of its own.",
      what, film.manifest.source.value_or("")));
}

}  // namespace varnelle::manifest
