// A small form toolkit on Qt 6 Widgets: a form, panels, labels, check boxes, pick-only lists and
// a radio group, positioned in pixels like a form designer lays them out, with events as
// callbacks. The rules the window's code relies on live here:
// - A list's OnChange fires only when the user picks an entry, never when code sets the index,
//   and adding entries never selects one by itself.
// - The radio group's selection rule: an index set by code is clamped to -1 .. count-1; an
//   unchanged index does nothing; a changed one clears the old item and checks the new one,
//   which fires OnClick once (index -1 checks nothing and fires nothing). A user's click on
//   another item fires OnClick once; a click on the selected item fires nothing.
// - A panel gives its native window handle on request, creating the native window (and its
//   parents') if needed.
// - Every event handler runs inside the application's guard, which shows an error that escapes
//   it in a message box and goes on.
//
// Everything here runs on the GUI thread.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QLabel;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QButtonGroup;

namespace toolkit {

using Event = std::function<void()>;

// How a control follows its parent's client area when the parent is resized.
enum class Align { None, Top, Bottom, Left, Right, Client };

class Application;

// The base of every control: a Qt widget with designer-style bounds, colour and tab order.
// The control owns its widget until a parent takes it; widgets are destroyed with their parent.
class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  QWidget* widget() const { return widget_; }
  const std::string& name() const { return name_; }

  void setBounds(int left, int top, int width, int height);
  int left() const;
  int top() const;
  int width() const;
  int height() const;

  void setAlign(Align align);
  Align align() const { return align_; }

  // Background colour of the control itself, instead of its parent's.
  void setColor(const QColor& color);
  void setFontColor(const QColor& color);
  void setEnabled(bool enabled);
  bool enabled() const;

  // Order among focusable siblings, lowest first; -1 leaves the control out of tab order.
  void setTabOrder(int order) { tabOrder_ = order; }
  int tabOrder() const { return tabOrder_; }

 protected:
  Control(std::string name, QWidget* widget, Control* parent);
  // Runs an event handler inside the application's guard.
  static void fire(const Event& handler, const char* what);

 private:
  friend class Form;
  friend class Surface;
  std::string name_;
  QWidget* widget_;
  Align align_ = Align::None;
  int tabOrder_ = -1;
  std::vector<Control*> children_;
  Control* parent_;
};

// A control that holds others (panels and forms): lays out its aligned children when resized.
class Surface : public Control {
 public:
  // Lays out aligned children in the order they were created: top and bottom first, then left
  // and right, then the one that fills the rest.
  void alignControls();

 protected:
  using Control::Control;
  // Called by the widget after its size changed (or first became known).
  virtual void resized() { alignControls(); }
  friend class SurfaceWidget;
};

class Panel : public Surface {
 public:
  Panel(std::string name, Control* parent);
  void setCaption(const QString& caption);

  // The panel's native window id, created on request together with those of its parents.
  std::uintptr_t handle();

  // Fires after the panel's size changed from the last size it reported, not when it is first
  // laid out.
  Event OnResize;

 protected:
  void resized() override;

 private:
  int reportedWidth_ = -1;
  int reportedHeight_ = -1;
  bool loaded_ = false;
  friend class Form;
};

class Label : public Control {
 public:
  Label(std::string name, Control* parent);
  void setCaption(const QString& caption);
  QString caption() const;
  // Widens the label to its text when the text needs more room.
  void autoSize();

 private:
  QLabel* label_;
};

class CheckBox : public Control {
 public:
  CheckBox(std::string name, Control* parent);
  void setCaption(const QString& caption);
  bool checked() const;
  // From code: changes the box and fires nothing.
  void setChecked(bool checked);
  // Fires after a user's click has toggled the box.
  Event OnClick;

 private:
  QCheckBox* box_;
};

// A drop-down list in which the user picks an entry and cannot type.
class ComboBox : public Control {
 public:
  ComboBox(std::string name, Control* parent);
  // Removes every entry and the shown text.
  void clear();
  void addItem(const QString& text);
  int count() const;
  QString itemText(int index) const;
  // -1 when nothing is selected.
  int itemIndex() const;
  // From code: an index outside the list selects nothing. Fires nothing.
  void setItemIndex(int index);
  QString text() const;
  // Fires after the user picked an entry.
  Event OnChange;

 private:
  QComboBox* box_;
};

class RadioGroup : public Control {
 public:
  RadioGroup(std::string name, Control* parent);
  void setCaption(const QString& caption);
  // Builds the items; fires nothing and leaves no item selected.
  void setItems(const std::vector<QString>& items);
  int count() const;
  QString itemText(int index) const;
  int itemIndex() const { return index_; }
  // The selection rule for an index set by code (see the top of this file).
  void setItemIndex(int index);
  // Fires once each time the selected item changes.
  Event OnClick;

 private:
  void arrange();
  void checkOnly(int index);
  void userToggled(int id, bool checked);
  QGroupBox* group_;
  QButtonGroup* buttons_;
  int index_ = -1;
  bool settingFromCode_ = false;
};

// The main window. The creator builds the controls, then the application runs OnCreate inside
// its guard; OnShow runs once, the first time the form is shown, before it becomes visible.
class Form : public Surface {
 public:
  explicit Form(std::string name);
  ~Form() override;

  void setCaption(const QString& caption);
  QString caption() const;
  void setClientSize(int width, int height);
  void setIcon(const QPixmap& icon);
  void setFont(const QString& family, int pixelHeight);
  // Resizable, with system menu, minimise and maximise buttons.
  void setResizable(bool resizable);

  // Applies the tab order of every control, by each parent's order of its children.
  void applyTabOrder();

  // Shows the form centred on the screen at its design size, minimised.
  void showMinimizedCentred();

  Event OnCreate;
  Event OnShow;

  // Ends the "loading" phase: from now on panels report their resizes.
  void loaded();

 private:
  friend class FormWidget;
  void shown();
  bool showFired_ = false;
};

// The program-wide part: window styles, message boxes and the guard.
class Application {
 public:
  // Names of the styles the program carries, in the order they are offered.
  static std::vector<QString> styleNames();
  // Applies a style to the whole application, looked up ignoring case. An unknown name shows
  // "Style '%s' not found" in an error box and keeps the current look.
  static void setStyle(const QString& name);
  // The title of every message box: the program file's name up to its first ".", first letter
  // kept, the rest in lower case.
  static QString title();

  // The text shown for an error: the innermost nested error's message, with a full stop added
  // when its last character sorts after ".".
  static QString errorText(const std::exception_ptr& error);
  // An error's own message, as it was raised.
  static QString messageOf(const std::exception_ptr& error);

  // Runs `work`; an error escaping it is shown in an error box. Returns false when one escaped.
  static bool guard(const std::function<void()>& work);

  enum class BoxKind { Error, Plain };
  // Shows a message box with an OK button and waits for it. Tests replace the box with a
  // recorder through setMessageBoxHook.
  static void messageBox(BoxKind kind, const QString& text);
  using MessageBoxHook =
      std::function<void(BoxKind kind, const QString& title, const QString& text)>;
  static void setMessageBoxHook(MessageBoxHook hook);
};

// A message box's title from a program file's name: up to its first ".", the first letter kept
// and the rest in lower case.
QString titleFor(const QString& fileName);

// The rule for a full stop after an error's message, alone so it can be checked alone.
QString withFullStop(const QString& message);

}  // namespace toolkit
