// The toolkit's rules on Qt's offscreen platform, driven by real key and mouse events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QTest>
#include <QWindow>

#include "platform/toolkit/toolkit.h"

namespace {

// Catches message boxes through the application's hook instead of showing them. It records each
// kind and text, but only the latest title. The destructor removes the hook, because the lambda
// holds this and must not outlive it.
struct Boxes {
  std::vector<std::pair<toolkit::Application::BoxKind, QString>> shown;
  QString lastTitle;
  Boxes() {
    toolkit::Application::setMessageBoxHook(
        [this](toolkit::Application::BoxKind kind, const QString& title, const QString& text) {
          shown.emplace_back(kind, text);
          lastTitle = title;
        });
  }
  ~Boxes() { toolkit::Application::setMessageBoxHook(nullptr); }
};

class Toolkit : public ::testing::Test {
 protected:
  // The panel is declared after the form it belongs to, so it is built after the form and
  // destroyed before it. Each test gets a fresh pair.
  toolkit::Form form{"Form"};
  toolkit::Panel panel{"panel", &form};
};

// Entries added or selected from code never raise OnChange. Only the user's key press does.
TEST_F(Toolkit, ListFiresOnChangeOnlyOnAUsersPick) {
  toolkit::ComboBox list("list", &panel);
  int changes = 0;
  list.OnChange = [&] { ++changes; };
  list.addItem("a");
  list.addItem("b");
  list.addItem("c");
  EXPECT_EQ(list.itemIndex(), -1) << "adding entries selects nothing";
  list.setItemIndex(1);
  // An out-of-range index clears the selection rather than keeping the earlier one (1 here).
  list.setItemIndex(7);
  EXPECT_EQ(list.itemIndex(), -1) << "an index outside the list selects nothing";
  list.setItemIndex(0);
  EXPECT_EQ(changes, 0);
  form.widget()->show();
  QTest::keyClick(list.widget(), Qt::Key_Down);  // the user moves to the next entry
  EXPECT_EQ(list.itemIndex(), 1);
  EXPECT_EQ(changes, 1);
  list.clear();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.itemIndex(), -1);
  EXPECT_TRUE(list.text().isEmpty());
}

// Each row is a start index, a requested index, the expected index and the expected OnClick count,
// with two items. For example, 5 from 0 clamps to 1, which differs from 0, so there is one click.
// From 1 it clamps to 1 again, so nothing happens. Any negative request gives -1 and no click.
TEST_F(Toolkit, RadioGroupSelectionRule) {
  struct Case {
    int from, set, index, clicks;
  } cases[] = {
      {0, 0, 0, 0},    // unchanged: nothing happens
      {0, 1, 1, 1},    // changed: one click with the new index in place
      {0, 5, 1, 1},    // clamped to the last item
      {1, 5, 1, 0},    // clamped to the current item: nothing
      {0, -1, -1, 0},  // no item: nothing checked, no click
      {1, -7, -1, 0}, {-1, 0, 0, 1},
  };
  for (const auto& c : cases) {
    toolkit::RadioGroup group("group", &panel);
    group.setBounds(0, 0, 105, 57);
    group.setItems({"one", "two"});
    group.setItemIndex(c.from);
    // -2 matches neither a valid index nor -1, so a matching indexSeen proves the handler ran and
    // saw the new index.
    int clicks = 0, indexSeen = -2;
    group.OnClick = [&] {
      ++clicks;
      indexSeen = group.itemIndex();
    };
    group.setItemIndex(c.set);
    EXPECT_EQ(group.itemIndex(), c.index) << c.from << " -> " << c.set;
    EXPECT_EQ(clicks, c.clicks) << c.from << " -> " << c.set;
    if (c.clicks) {
      EXPECT_EQ(indexSeen, c.index);
    }
    int checked = 0;
    // Exactly one button is checked when an item is selected, and none when the index is -1.
    for (auto* b : group.widget()->findChildren<QRadioButton*>()) checked += b->isChecked();
    EXPECT_EQ(checked, c.index >= 0 ? 1 : 0);
  }
}

TEST_F(Toolkit, RadioGroupUserClicks) {
  toolkit::RadioGroup group("group", &panel);
  group.setBounds(0, 0, 105, 57);
  int clicks = 0, indexSeen = -2;
  group.OnClick = [&] {
    ++clicks;
    indexSeen = group.itemIndex();
  };
  group.setItems({"one", "two"});
  EXPECT_EQ(clicks, 0) << "building the items raises nothing";
  group.setItemIndex(0);
  // Selecting item 0 from no selection raises one click (the table's last row), so the count
  // restarts here.
  clicks = 0;
  form.widget()->show();
  auto buttons = group.widget()->findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 2);
  // Clicking the button that is already selected changes nothing and raises nothing.
  QTest::mouseClick(buttons[0], Qt::LeftButton);  // the selected item
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(indexSeen, 1);
}

TEST_F(Toolkit, CheckBoxClickComesFromTheUserOnly) {
  toolkit::CheckBox box("box", &panel);
  box.setBounds(0, 0, 97, 17);
  int clicks = 0;
  bool seen = false;
  box.OnClick = [&] {
    ++clicks;
    seen = box.checked();
  };
  box.setChecked(true);
  EXPECT_EQ(clicks, 0);
  form.widget()->show();
  // The box was checked from code without a click. The user's click turns it off, and OnClick runs
  // after the state changes.
  QTest::mouseClick(box.widget(), Qt::LeftButton, {}, QPoint(6, 8));
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(seen) << "the handler sees the new state";
}

// The client area is 451x343 and the bottom panel is 95 high, so the client-aligned panel gets
// 343-95=248. At 600x400 it gets 305, and the bottom panel moves to top 305. A second resize to
// the same size raises no OnResize.
TEST_F(Toolkit, PanelHandleCreatesNativeWindowsAndResizeFiresOnChangeOnly) {
  form.setClientSize(451, 343);
  toolkit::Panel bottom("bottom", &form);
  bottom.setBounds(0, 248, 451, 95);
  bottom.setAlign(toolkit::Align::Bottom);
  panel.setAlign(toolkit::Align::Client);
  int resizes = 0;
  panel.OnResize = [&] { ++resizes; };
  form.loaded();
  EXPECT_EQ(panel.width(), 451);
  EXPECT_EQ(panel.height(), 248);
  EXPECT_FALSE(form.widget()->windowHandle());
  // Asking for the panel's handle makes it a native window, which also creates the form's window.
  EXPECT_NE(panel.handle(), 0u);
  EXPECT_TRUE(panel.widget()->testAttribute(Qt::WA_NativeWindow));
  EXPECT_TRUE(form.widget()->windowHandle()) << "asking for the handle creates the form's window";
  form.widget()->show();
  EXPECT_EQ(resizes, 0) << "showing at the laid-out size is no resize";
  form.setClientSize(600, 400);
  EXPECT_EQ(resizes, 1);
  EXPECT_EQ(panel.width(), 600);
  EXPECT_EQ(panel.height(), 305);
  EXPECT_EQ(bottom.top(), 305);
  EXPECT_EQ(bottom.width(), 600);
  form.setClientSize(600, 400);
  EXPECT_EQ(resizes, 1);
}

// OnShow runs only on the first show, not after the hide and show again. Its exception is caught
// and shown as an Error box, with a full stop added, and the form stays minimized.
TEST_F(Toolkit, FormShowFiresOnceAndErrorsInHandlersAreShown) {
  Boxes boxes;
  int shows = 0;
  form.OnShow = [&] {
    ++shows;
    throw std::runtime_error("first show failed");
  };
  form.showMinimizedCentred();
  form.widget()->hide();
  form.widget()->show();
  EXPECT_EQ(shows, 1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].first, toolkit::Application::BoxKind::Error);
  EXPECT_EQ(boxes.shown[0].second, "first show failed.");
  EXPECT_TRUE(form.widget()->isMinimized());
}

// A full stop is added unless the text already ends in '.' or in a character that sorts before it.
// Empty text stays empty. For nested exceptions, errorText uses the innermost message and
// messageOf the outermost.
TEST(Application, ErrorTextIsTheInnermostMessageWithTheFullStopRule) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {"Class not registered", "Class not registered."},
      {"Done.", "Done."},
      {"Really!", "Really!"},          // '!' sorts before '.'
      {"See (below)", "See (below)"},  // ')' too
      {"count 3", "count 3."},         // digits sort after '.'
      {"Saída", "Saída."},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto error = std::make_exception_ptr(std::runtime_error(c.message));
    EXPECT_EQ(toolkit::Application::errorText(error), QString::fromUtf8(c.shown)) << c.message;
  }
  try {
    try {
      throw std::runtime_error("inner cause");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer wrapper"));
    }
  } catch (...) {
    EXPECT_EQ(toolkit::Application::errorText(std::current_exception()), "inner cause.");
    EXPECT_EQ(toolkit::Application::messageOf(std::current_exception()), "outer wrapper");
  }
}

// The title is the name up to its first dot. An all-capital name is recased to one capital and the
// rest lowercase; other names keep their case. A leading dot leaves an empty title.
TEST(Application, TitleFromTheProgramFile) {
  struct Case {
    const char* file;
    const char* title;
  } cases[] = {
      {"lumavex", "lumavex"},
      {"Lumavex.exe", "Lumavex"},
      {"LUMAVEX.old.bin", "Lumavex"},
      {"toolkit_tests", "toolkit_tests"},
      {".hidden", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::titleFor(c.file), c.title) << c.file;
}

// Style names match regardless of case. An unknown name shows one message and leaves the current
// palette as it was.
TEST(Application, StylesAreFoundIgnoringCase) {
  Boxes boxes;
  toolkit::Application::setStyle("charcoal DARK slate");
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_LT(qApp->palette().color(QPalette::Window).lightness(), 80) << "a dark style";
  toolkit::Application::setStyle("Aqua Light");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].second, "Style 'Aqua Light' not found.");
  EXPECT_LT(qApp->palette().color(QPalette::Window).lightness(), 80) << "the look is kept";
}

}  // namespace

int main(int argc, char** argv) {
  // The platform must be chosen before QApplication is constructed, so the tests run without a
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
