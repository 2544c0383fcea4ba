// The search of every write point, one test per scenario and mode, so ctest
// runs them side by side.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "writes/rows.hpp"
#include "writes/search.hpp"

namespace varnelle::testing::writes {

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = [] {
    std::vector<Scenario> rows;
    for (std::vector<Scenario> kind :
         {transcribe_rows(), translate_rows(), voice_rows(), render_rows(), publish_rows(), dub_rows()})
      for (Scenario& s : kind) rows.push_back(std::move(s));
    return rows;
  }();
  return all;
}

namespace {

using Param = std::pair<std::size_t, Mode>;

std::vector<Param> params() {
  std::vector<Param> out;
  for (std::size_t i = 0; i < scenarios().size(); ++i)
    for (Mode mode : {Mode::Crash, Mode::Full, Mode::FullRestart}) out.emplace_back(i, mode);
  return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const Mode mode = info.param.second;
  std::string name = scenarios()[info.param.first].name +
                     (mode == Mode::Crash ? "_crash" : mode == Mode::Full ? "_full" : "_full_restart");
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

class Search : public ::testing::TestWithParam<Param> {};

TEST_P(Search, EveryWrite) { search(scenarios()[GetParam().first], GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Writes, Search, ::testing::ValuesIn(params()), param_name);

}  // namespace
}  // namespace varnelle::testing::writes
