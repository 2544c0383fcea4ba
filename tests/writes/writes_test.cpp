// The search of every write point, one test per shard of each row's cases, so
// ctest runs them side by side, and one pass of each row's clean run alone.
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

// A row's name as a test's: letters, digits and "_".
std::string test_name(const Scenario& s) {
  std::string name = s.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

using Param = std::pair<std::size_t, Shard>;

std::vector<Param> shards() {
  std::vector<Param> out;
  for (std::size_t i = 0; i < scenarios().size(); ++i)
    for (std::size_t k = 0; k < scenarios()[i].shards; ++k) out.emplace_back(i, Shard{k, scenarios()[i].shards});
  return out;
}

std::string shard_name(const ::testing::TestParamInfo<Param>& info) {
  const auto& [row, shard] = info.param;
  std::string name = test_name(scenarios()[row]);
  if (shard.count > 1) name += "_" + std::to_string(shard.index + 1) + "of" + std::to_string(shard.count);
  return name;
}

class Search : public ::testing::TestWithParam<Param> {};

TEST_P(Search, EveryWrite) { search(scenarios()[GetParam().first], GetParam().second); }

INSTANTIATE_TEST_SUITE_P(Writes, Search, ::testing::ValuesIn(shards()), shard_name);

// Each row's clean run alone, once.
class Clean : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Clean, Row) { clean_pass(scenarios()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Writes, Clean, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return test_name(scenarios()[info.param]);
                         });

}  // namespace
}  // namespace varnelle::testing::writes
