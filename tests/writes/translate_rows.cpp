// The search's rows for translation: a run of all cues, a run of some cues, a
// one-cue "Retranslate this cue" and the suggestions for one cue, through the
// command table as the Translate screen calls it against a fake Gemini; and
// the screen's saves: the Khmer save, keep and the glossary. (Clearing the
// proposals only removes their file: it has no write to search.)
#include <cstdlib>
#include <string>

#include "core/keys.hpp"
#include "core/library/manifest.hpp"
#include "fakes/gemini_translator.hpp"
#include "support/files.hpp"
#include "writes/rows.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kCues = 60;  // two batches
constexpr std::uint32_t kFails = 7;  // a cue no reply makes usable, where a row asks for one

std::string khmer_of(std::uint32_t n) { return "\u1781\u17D2\u1798\u17C2\u179A " + std::to_string(n); }

// A film with an English transcript of `kCues` cues, and settings that
// translate with Gemini.
void english_film(const World& w) {
  std::string srt;
  for (std::uint32_t n = 1; n <= kCues; ++n) {
    const auto at = [](std::uint32_t s) {
      return "00:" + std::string(s / 60 < 10 ? "0" : "") + std::to_string(s / 60) + ":" +
             std::string(s % 60 < 10 ? "0" : "") + std::to_string(s % 60) + ",000";
    };
    srt += std::to_string(n) + "\n" + at(3 * n) + " --> " + at(3 * n + 2) + "\n[S" + std::to_string(1 + n % 2) +
           "] Line number " + std::to_string(n) + " of the film\n\n";
  }
  write_text(w.film / "s.en.srt", srt);
  write_text(w.film / "film.json", R"({"version":1,"title":"Film","stem":"s","created_at":1})");
  Settings settings = Settings::load(w.config);
  settings.translate_engine = "gemini";
  settings.gemini_model = "g-model";
  settings.save(w.config);
}

// How cue kFails is answered.
enum class Fails {
  Never,
  Always,
  AtFirst,  // not the first four times it is asked: the two attempts of its batch and of the retry
};

// Gemini answering every cue with its Khmer, but cue kFails as `fails` says
// with an empty line, which fails that cue alone. Each request is billed;
// for a job's (`in_job`) the quit waits for it, and its answer can be lost
// after the work. (A suggestion's loss is told in the command's answer,
// which the translation sequences follow.)
void gemini(Services& services, Fails fails, bool in_job) {
  auto& service = services.make<fakes::GeminiTranslator>();
  service.sign();  // the shorter and the closer line of one cue are answered alike
  service.answer([fails](std::uint32_t n, int asked) -> std::optional<std::string> {
    if (n == kFails && (fails == Fails::Always || (fails == Fails::AtFirst && asked < 4))) return "";
    return khmer_of(n);
  });
  if (in_job)
    service.on_ask = services.lasting(true, [&service](Fate fate) {
      service.server().fail_after_work("POST", R"(/v1beta/models/(.+))", fate);
    });
  services.env[kGeminiBase] = service.base();
  services.paid(service.server(), [](const SeenRequest& r) -> std::optional<std::string> {
    if (r.method != "POST") return std::nullopt;
    return r.body;
  });
}

void open_gemini(Driver& d) {
  gemini::set_base_for_tests(std::getenv(kGeminiBase));
  d.studio.keys.set(keys::KeyId::Gemini, "k-test");
  keys::remember(keys::KeyId::Gemini, "k-test");
}

json::Value plan(const Driver& d, const std::string& kind, std::optional<std::vector<std::uint32_t>> only) {
  json::Value p = {{"dir", d.film.string()},   {"kind", kind},           {"from", "en"},
                   {"register", "spoken"},     {"fit_length", false},    {"whole_scene", false},
                   {"confirmed_usd", 1.0}};
  p["only"] = only ? json::Value(*only) : json::Value();
  return p;
}

// A start from the Translate screen; the job's id once it has ended, none
// when the start was refused.
std::optional<std::string> translate(Driver& d, std::optional<std::vector<std::uint32_t>> only,
                                     const std::string& kind = "translate") {
  const json::Value ended = d.run("start_translate", {{"plan", plan(d, kind, std::move(only))}});
  if (!ended.is_object()) return std::nullopt;
  return ended["id"].get<std::string>();
}

fs::path khmer_file(const Driver& d) { return d.film / "s.km.srt"; }

// Khmer typed over cue `n` in the editor and saved.
std::optional<Edit> edit_khmer(Driver& d, std::uint32_t n) {
  std::error_code ec;
  if (!fs::exists(khmer_file(d), ec)) return std::nullopt;
  const std::string text = "\u1780\u17C2\u178A\u17C4\u1799\u178A\u17C3 " + std::to_string(n);
  d.ok("translate_save", {{"path", khmer_file(d).string()},
                          {"edits", json::Value::array({json::Value{{"n", n}, {"text", text}, {"edited", true}}})}});
  return Edit{khmer_file(d), n, text};
}

json::Value translate_view(Driver& d) { return d.ok("translate_open", {{"dir", d.film.string()}}); }

// A row over an English film with Gemini, whose action runs a job (`in_job`) or not.
Scenario with_gemini(std::string name, Fails fails = Fails::Never, bool in_job = true) {
  Scenario s;
  s.name = std::move(name);
  s.services = [fails, in_job](Services& services) { gemini(services, fails, in_job); };
  s.prepare = english_film;
  s.open = open_gemini;
  s.view = translate_view;
  s.products = {"s.km.srt", ".work/translate/s.km.srt.json"};
  return s;
}

// A row of one save of the Translate screen on a translated film.
Scenario khmer_save(std::string name, std::function<void(Driver&)> save, Fails fails = Fails::Never) {
  Scenario s = with_gemini(std::move(name), fails);
  s.ready = [](Driver& d) { translate(d, std::nullopt); };
  s.act = [save = std::move(save)](Driver& d) -> std::optional<std::string> {
    save(d);
    return std::nullopt;
  };
  return s;
}

}  // namespace

std::vector<Scenario> translate_rows() {
  std::vector<Scenario> rows;

  Scenario all = with_gemini("translate-all");
  all.act = [](Driver& d) { return translate(d, std::nullopt); };
  all.edit = [](Driver& d) { return edit_khmer(d, 2); };
  all.some_cues = [](Driver& d) { translate(d, std::vector<std::uint32_t>{45}); };
  rows.push_back(all);

  Scenario some = with_gemini("translate-some");
  some.ready = [](Driver& d) { translate(d, std::nullopt); };
  some.act = [](Driver& d) { return translate(d, std::vector<std::uint32_t>{3, 4, 40}); };
  some.edit = [](Driver& d) { return edit_khmer(d, 3); };
  some.some_cues = [](Driver& d) { translate(d, std::vector<std::uint32_t>{8}); };
  rows.push_back(some);

  // "Retranslate this cue" on a cue whose translation failed, which comes right now.
  Scenario one = with_gemini("translate-one", Fails::AtFirst);
  one.ready = [](Driver& d) { translate(d, std::nullopt); };
  one.act = [](Driver& d) { return translate(d, std::vector<std::uint32_t>{kFails}); };
  one.edit = [](Driver& d) { return edit_khmer(d, kFails); };
  // Whether the run had tried the edited cue before the edit, and failed, is a matter of when.
  one.edit_varying = {"edited_failed"};
  rows.push_back(one);

  Scenario alternatives = with_gemini("translate-alternatives", Fails::Never, false);
  alternatives.ready = [](Driver& d) { translate(d, std::nullopt); };
  alternatives.act = [](Driver& d) -> std::optional<std::string> {
    const commands::Answer answer = d.call("translate_alternatives", {{"plan", plan(d, "translate", std::nullopt)}, {"n", 5}});
    if (answer.ok) d.report()["answer"] = json::parse(answer.json);
    return std::nullopt;
  };
  alternatives.products = {};
  rows.push_back(alternatives);

  rows.push_back(khmer_save(
      "khmer-save",
      [](Driver& d) {
        d.call("translate_save",
               {{"path", khmer_file(d).string()},
                {"edits", json::Value::array({json::Value{{"n", kFails}, {"text", "\u1785\u17BB\u17C7"}, {"edited", true}},
                                              json::Value{{"n", 2}, {"text", "\u1791\u17B8\u1796\u17B8\u179A"}, {"edited", true}}})}});
      },
      Fails::Always));

  Scenario keep = khmer_save("khmer-keep", [](Driver& d) { d.call("translate_keep", {{"path", khmer_file(d).string()}}); });
  keep.ready = [](Driver& d) {
    translate(d, std::nullopt);
    // The transcript changed after the translation: its Khmer is out of date until kept.
    const fs::path source = d.film / "s.en.srt";
    std::string text = read_text(source);
    text.replace(text.find("Line number 3 "), 14, "Line numero 3 ");
    write_text(source, text);
  };
  rows.push_back(keep);

  Scenario glossary = khmer_save("khmer-glossary", [](Driver& d) {
    d.call("translate_save_glossary",
           {{"dir", d.film.string()}, {"glossary", {{"river", "\u1791\u1793\u17D2\u179B\u17C1"}, {"temple", "\u179C\u178F\u17D2\u178F"}}}});
  });
  glossary.ready = {};
  glossary.products = {"glossary.json"};
  rows.push_back(glossary);

  return rows;
}

}  // namespace varnelle::testing::writes
