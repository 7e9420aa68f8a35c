#include "main/run_mode.h"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

struct ModeCase {
  std::vector<std::string_view> arguments;
  const char* mock_env;
  RunMode mode;
};

class RunModeChoice : public testing::TestWithParam<ModeCase> {};

TEST_P(RunModeChoice, FollowsTheOptionPrecedence) {
  EXPECT_EQ(choose_run_mode(GetParam().arguments, GetParam().mock_env), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RunModeChoice,
    testing::Values(
        ModeCase{{"bridge"}, nullptr, RunMode::RealServe}, ModeCase{{"bridge"}, "1", RunMode::MockServe},
        ModeCase{{"bridge"}, "true", RunMode::RealServe}, ModeCase{{"bridge"}, "0", RunMode::RealServe},
        ModeCase{{"bridge"}, "01", RunMode::RealServe}, ModeCase{{"bridge"}, "1 ", RunMode::RealServe},
        ModeCase{{"bridge"}, "", RunMode::RealServe}, ModeCase{{"bridge", "--mock"}, nullptr, RunMode::MockServe},
        ModeCase{{"bridge", "--self-test", "--mock"}, "1", RunMode::SelfTest},
        ModeCase{{"bridge", "--mock", "--self-test", "--version"}, "1", RunMode::Version},
        ModeCase{{"bridge", "-V"}, nullptr, RunMode::Version}, ModeCase{{"--version"}, nullptr, RunMode::Version},
        ModeCase{{"bridge", "/m.json", "ours@quorvin.app", "--self-test"}, nullptr, RunMode::SelfTest},
        ModeCase{{"bridge", "-v", "--Version", "--MOCK", "--mock=1", "--self-test=1"}, nullptr, RunMode::RealServe}));

}  // namespace
}  // namespace quorvin
