// The example settings file that a new installation starts from holds every key the readers
// look up, at the built-in defaults: read, it gives the defaults and no warning, so a demo's
// log stays quiet.
#include <gtest/gtest.h>

#include "analysis/signals/settings.h"
#include "support/source_dir.h"

namespace qel {
namespace {

TEST(ExampleSettings, EveryKeyIsThereAtItsDefault) {
  const auto dir = test::source_path("examples/config");
  auto marks = load_orderflow_marks_settings(dir);
  EXPECT_EQ(marks.warning, std::nullopt) << *marks.warning;
  EXPECT_EQ(marks.settings, default_orderflow_marks_settings());
  auto divergence = load_divergence_settings(dir);
  EXPECT_EQ(divergence.warning, std::nullopt) << *divergence.warning;
  EXPECT_EQ(divergence.settings, default_divergence_settings());
}

}  // namespace
}  // namespace qel
