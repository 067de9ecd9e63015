// The whole program on a private X server and sound server, with the real engine, driven as a
// person would: look at the window, click its controls, close it, start it again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/e2e/program_fixture.h"

namespace {

using namespace lumavex::test;
using namespace std::chrono_literals;

using Program = ProgramFixture;

TEST_F(Program, ShowsTheLivePreviewSavesChoicesAndRestoresThem) {
  // A known picture over the whole screen; the program's window will sit in its middle.
  PictureWindow picture(x->display(), 0, 0, 1280, 720);
  TopLevelWatch watch(x->display());
  launch();
  Window window = mainWindow();
  ASSERT_NE(window, 0u) << log();
  // Centred at its design size from the moment it appears: placed before it is mapped, not
  // moved there after (which a person would see as a jump).
  const WindowGeometry g = watch.whereFirstMapped(window);
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 451);
  EXPECT_EQ(g.height, 343);
  EXPECT_EQ(g.x, (1280 - 451) / 2) << "centred";
  EXPECT_EQ(g.y, (720 - 343) / 2) << "centred";

  // The preview panel shows the screen: the picture's quadrant colours near its four corners.
  EXPECT_TRUE(eventually([&] { return previewShows(x->display(), window, kQuadrantColours); }))
      << "the preview does not show the screen\n"
      << log();

  // First start: the formats are applied and saved; the monitor choice is not written.
  EXPECT_TRUE(eventually([&] {
    return readFile(hive).find("\"VideoFormatCH1\"=\"0\"") != std::string::npos;
  })) << readFile(hive);
  EXPECT_NE(readFile(hive).find("\"AudioFormatCH1\"=\"1\""), std::string::npos);
  EXPECT_EQ(readFile(hive).find("Monitor_Index"), std::string::npos);

  // Click "Secundário" in the monitor group (bottom panel at y 248, group at 131,5).
  ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(window) + " 150 292 click 1"));
  EXPECT_TRUE(eventually([&] {
    return readFile(hive).find("\"Monitor_Index\"=\"1\"") != std::string::npos;
  })) << readFile(hive);

  // Closing and starting again keeps the window working with the saved choice, and says
  // nothing is wrong.
  program.stop();
  launch();
  window = mainWindow();
  ASSERT_NE(window, 0u) << log();
  EXPECT_TRUE(eventually([&] { return previewShows(x->display(), window, kQuadrantColours); }))
      << log();
  EXPECT_NE(readFile(hive).find("\"Monitor_Index\"=\"1\""), std::string::npos);
  EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

TEST_F(Program, WithoutTheEngineSaysWhyAndKeepsRunning) {
  launch(dir.path() + "/no-such-engine.so");
  // The error box comes first, titled after the program file.
  Window box = 0;
  ASSERT_TRUE(eventually([&] {
    auto boxes = findWindows(x->display(), "lumavex");
    for (Window b : boxes)
      if (windowGeometry(x->display(), b).viewable) box = b;
    return box != 0;
  })) << log();
  EXPECT_NE(log().find("Class not registered. The media engine could not be loaded"),
            std::string::npos)
      << log();
  // Keys go to the window under the pointer (there is no window manager).
  ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(box) + " 20 20 key Return"));
  Window window = mainWindow();
  ASSERT_NE(window, 0u) << log();
  EXPECT_TRUE(program.running());
  // The panel shows its own colour once painted: no preview.
  Rgb centre;
  EXPECT_TRUE(eventually([&] {
    Image image = readImage(x->display(), window, 0, 0, 451, 248);
    if (image.width == 0) return false;
    centre = image.at(225, 124);
    return near(centre, Rgb{0, 88, 143}, 8);
  })) << toString(centre);
}

// The display going away under the program (a desktop logging out) ends it with a sentence and
// the status Qt gives, never with a signal, a core or a crash report.
TEST_F(Program, LeavesAtOnceWhenTheDisplayGoesAway) {
  launch();
  ASSERT_NE(mainWindow(), 0u) << log();
  std::this_thread::sleep_for(1s);  // the engine's capture and output running
  x->stop();
  ASSERT_TRUE(eventually([&] { return !program.running(); }, 20s)) << log();
  const int status = program.waitStatus();
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << log();
  EXPECT_NE(log().find("lumavex: leaving at once"), std::string::npos) << log();
}

}  // namespace
