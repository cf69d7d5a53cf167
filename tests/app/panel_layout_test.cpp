// The panel in the window: the download view's busy bar keeps frames coming.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"

using namespace talmoro;
using namespace talmoro::app;
using namespace talmoro::testing;

namespace {

TEST(PanelLayout, OnlyTheBusyBarAsksForFramesWithoutInput) {
  using S = download::DownloadStatus;
  struct Case {
    bool files_ready;
    S status;
    int requests;
  };
  const std::vector<Case> cases = {
      {false, S::Text{"Initializing..."}, 1},
      {false, S::Started{1000}, 0},
      {false, S::Progress{100}, 0},
      {false, S::Finalizing{}, 0},
      {false, S::Error{"x"}, 0},
      {true, S::Text{"x"}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AppOptions options;
    options.model_files_ready = cases[i].files_ready;
    AppHarness h(options);
    h.app->download_status = cases[i].status;
    h.frame();
    EXPECT_EQ(h.window.animation_requests, cases[i].requests) << "case " << i;
  }
}

} // namespace
