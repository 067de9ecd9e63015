/*
 * Implements the toolkit's controls as thin wrappers over Qt widgets. Each Control adds itself to
 * its parent's child list and reparents its widget, so Form and Surface can walk the tree for
 * alignment, tab order and the end of loading. Qt events come back through SurfaceWidget and
 * FormWidget, which call resized and shown on the owning control. User signals from check boxes,
 * lists and radio buttons reach handlers only through fire, which runs them inside
 * Application::guard. A radio group's settingFromCode_ flag tells its own toggles apart from the
 * user's, and message boxes, styles and error text are static parts of Application sharing one
 * hook.
 */
#include "platform/toolkit/toolkit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>

namespace toolkit {

// ---------------------------------------------------------------------------------------------
// Widgets that report back to their control.

class SurfaceWidget : public QWidget {
 public:
  // owner_ is the control that created this widget; the widget forwards its resize events to it.
  SurfaceWidget(Surface* owner, QWidget* parent) : QWidget(parent), owner_(owner) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The base handling runs first, so the owner's layout reads the widget's new size.
    owner_->resized();
  }

 private:
  Surface* owner_;
};

class FormWidget : public SurfaceWidget {
 public:
  // A form is top-level, so its widget has no parent; the same Form receives both resizes and
  // shows.
  explicit FormWidget(Form* owner) : SurfaceWidget(owner, nullptr), form_(owner) {}

 protected:
  void showEvent(QShowEvent* event) override {
    // A spontaneous show is the window system restoring the window; only the program's own
    // showing counts as the form being shown.
    if (!event->spontaneous()) form_->shown();
    QWidget::showEvent(event);
  }

 private:
  Form* form_;
};

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(std::string name, QWidget* widget, Control* parent)
    : name_(std::move(name)), widget_(widget), parent_(parent) {
  // Qt's object name carries the control's name, so the widget can be found by it through Qt's
  // lookups.
  widget_->setObjectName(QString::fromStdString(name_));
  // Reparenting hands the widget to the parent widget, which deletes it later. The child list
  // holds raw pointers in creation order, and alignControls, applyTabOrder and loaded walk it.
  if (parent_) {
    widget_->setParent(parent_->widget_);
    parent_->children_.push_back(this);
  }
}

Control::~Control() {
  // Top-level widgets belong to their control; child widgets go with their parent widget.
  if (!parent_) delete widget_;
}

void Control::setBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, width, height);
}
int Control::left() const {
  return widget_->x();
}
int Control::top() const {
  return widget_->y();
}
int Control::width() const {
  return widget_->width();
}
int Control::height() const {
  return widget_->height();
}

void Control::setAlign(Align align) {
  align_ = align;
  // Only a Surface parent lays out children, and it does so at once. An alignment set after
  // setBounds therefore overrides the aligned edges.
  if (auto* surface = dynamic_cast<Surface*>(parent_)) surface->alignControls();
}

void Control::setColor(const QColor& color) {
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, color);
  widget_->setPalette(palette);
  // Without auto-fill, the widget paints no background of its own and the parent's shows through.
  widget_->setAutoFillBackground(true);
}

void Control::setFontColor(const QColor& color) {
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::WindowText, color);
  // WindowText colours labels and captions and Text colours item and editor text, so both roles
  // are set.
  palette.setColor(QPalette::Text, color);
  widget_->setPalette(palette);
}

void Control::setEnabled(bool enabled) {
  widget_->setEnabled(enabled);
}
bool Control::enabled() const {
  return widget_->isEnabled();
}

void Control::fire(const Event& handler, const char*) {
  // An empty handler does nothing. Any error a handler raises is shown by guard and goes no
  // further into Qt's event handling.
  if (handler) Application::guard(handler);
}

// ---------------------------------------------------------------------------------------------
// Surface

void Surface::alignControls() {
  // `rest` starts as the whole widget and shrinks as each edge control takes its strip. Later
  // passes get only what earlier ones left.
  QRect rest(0, 0, widget()->width(), widget()->height());
  auto place = [&](Align which) {
    for (Control* child : children_) {
      if (child->align_ != which) continue;
      QWidget* w = child->widget_;
      switch (which) {
        case Align::Top:
          w->setGeometry(rest.left(), rest.top(), rest.width(), w->height());
          rest.setTop(rest.top() + w->height());
          break;
        case Align::Bottom:
          // QRect's bottom is inclusive (top + height - 1), hence the + 1. With rest spanning rows
          // 0..199 and a 30-pixel control, the control goes to y 170 and rest then ends at row
          // 169.
          w->setGeometry(rest.left(), rest.bottom() + 1 - w->height(), rest.width(), w->height());
          rest.setBottom(rest.bottom() - w->height());
          break;
        case Align::Left:
          w->setGeometry(rest.left(), rest.top(), w->width(), rest.height());
          rest.setLeft(rest.left() + w->width());
          break;
        case Align::Right:
          // The same inclusive rule applies to the right edge: for columns 0..299 and a 50-pixel
          // control, x is 250.
          w->setGeometry(rest.right() + 1 - w->width(), rest.top(), w->width(), rest.height());
          rest.setRight(rest.right() - w->width());
          break;
        case Align::Client:
          // Width and height are clamped at zero when edge controls have taken the whole area.
          // Every Client child gets the same remaining rectangle.
          w->setGeometry(rest.left(), rest.top(), std::max(0, rest.width()),
                         std::max(0, rest.height()));
          break;
        case Align::None:
          break;
      }
    }
  };
  // There are five passes over all children, so creation order matters only among controls with
  // the same alignment. Children aligned None are never moved.
  for (Align which : {Align::Top, Align::Bottom, Align::Left, Align::Right, Align::Client})
    place(which);
}

// ---------------------------------------------------------------------------------------------
// Panel

Panel::Panel(std::string name, Control* parent)
    : Surface(std::move(name), new SurfaceWidget(this, nullptr), parent) {}

void Panel::setCaption(const QString& caption) {
  widget()->setWindowTitle(caption);
}

std::uintptr_t Panel::handle() {
  // winId creates the native window, and its parents' native windows, when none exists yet.
  return static_cast<std::uintptr_t>(widget()->winId());
}

void Panel::resized() {
  // Children are laid out before OnResize runs, so the handler sees the new layout.
  Surface::resized();
  int w = widget()->width(), h = widget()->height();
  // Until the form is loaded, sizes are only recorded, so layout during construction fires
  // nothing.
  if (!loaded_) {
    reportedWidth_ = w;
    reportedHeight_ = h;
    return;
  }
  // A resize event that leaves the size as last reported fires nothing.
  if (w == reportedWidth_ && h == reportedHeight_) return;
  reportedWidth_ = w;
  reportedHeight_ = h;
  fire(OnResize, "OnResize");
}

// ---------------------------------------------------------------------------------------------
// Label

Label::Label(std::string name, Control* parent)
    : Control(std::move(name), new QLabel, parent), label_(static_cast<QLabel*>(widget())) {
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void Label::setCaption(const QString& caption) {
  label_->setText(caption);
}
QString Label::caption() const {
  return label_->text();
}

// ---------------------------------------------------------------------------------------------
// CheckBox

CheckBox::CheckBox(std::string name, Control* parent)
    : Control(std::move(name), new QCheckBox, parent), box_(static_cast<QCheckBox*>(widget())) {
  // `clicked` comes only from the user (mouse or keyboard), never from setChecked.
  QObject::connect(box_, &QCheckBox::clicked, [this](bool) { fire(OnClick, "OnClick"); });
}

void CheckBox::setCaption(const QString& caption) {
  box_->setText(caption);
}
bool CheckBox::checked() const {
  return box_->isChecked();
}
void CheckBox::setChecked(bool checked) {
  box_->setChecked(checked);
}

// ---------------------------------------------------------------------------------------------
// ComboBox

ComboBox::ComboBox(std::string name, Control* parent)
    : Control(std::move(name), new QComboBox, parent), box_(static_cast<QComboBox*>(widget())) {
  box_->setEditable(false);
  // A new list shows no entry, and itemIndex reports -1 until the user picks one.
  box_->setCurrentIndex(-1);
  // `activated` comes only from a user's pick, never from setCurrentIndex.
  QObject::connect(box_, &QComboBox::activated, [this](int) { fire(OnChange, "OnChange"); });
}

void ComboBox::clear() {
  box_->clear();
  // Puts the list back into the same empty state a new list has.
  box_->setCurrentIndex(-1);
}

void ComboBox::addItem(const QString& text) {
  // Qt selects the first entry added to an empty list; a pick-only list keeps its selection.
  int before = box_->currentIndex();
  box_->addItem(text);
  // Example: the list is empty and before is -1; adding "A" makes Qt select 0, which is put back
  // to -1. The restore uses setCurrentIndex, so OnChange does not fire.
  if (box_->currentIndex() != before) box_->setCurrentIndex(before);
}

int ComboBox::count() const {
  return box_->count();
}
QString ComboBox::itemText(int index) const {
  return box_->itemText(index);
}
int ComboBox::itemIndex() const {
  return box_->currentIndex();
}

void ComboBox::setItemIndex(int index) {
  // With 3 entries, an index of 3 or -2 becomes -1, which selects nothing.
  box_->setCurrentIndex(index >= 0 && index < box_->count() ? index : -1);
}

QString ComboBox::text() const {
  return box_->currentText();
}

// ---------------------------------------------------------------------------------------------
// RadioGroup

RadioGroup::RadioGroup(std::string name, Control* parent)
    : Control(std::move(name), new QGroupBox, parent),
      group_(static_cast<QGroupBox*>(widget())),
      buttons_(new QButtonGroup(group_)) {
  // In an exclusive group, checking one item unchecks the checked one.
  buttons_->setExclusive(true);
  // idToggled fires both for the item being unchecked and for the one being checked. userToggled
  // keeps only a user's check of a new item.
  QObject::connect(buttons_, &QButtonGroup::idToggled,
                   [this](int id, bool checked) { userToggled(id, checked); });
}

void RadioGroup::setCaption(const QString& caption) {
  group_->setTitle(caption);
}

void RadioGroup::setItems(const std::vector<QString>& items) {
  // Removing and deleting buttons can emit toggles; the flag keeps them from reaching OnClick.
  settingFromCode_ = true;
  for (QAbstractButton* b : buttons_->buttons()) {
    buttons_->removeButton(b);
    delete b;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], group_);
    // Button ids are positions 0..n-1, and itemText, arrange and checkOnly look buttons up by
    // them.
    buttons_->addButton(button, static_cast<int>(i));
    // Buttons created inside an already visible group stay hidden unless shown.
    button->show();
  }
  index_ = -1;
  settingFromCode_ = false;
  arrange();
}

int RadioGroup::count() const {
  return static_cast<int>(buttons_->buttons().size());
}

QString RadioGroup::itemText(int index) const {
  QAbstractButton* b = buttons_->button(index);
  return b ? b->text() : QString();
}

void RadioGroup::arrange() {
  // Items share the group's inside, below its caption, in one column of equal rows.
  const int n = count();
  if (n == 0) return;
  // Polishing first makes the style's margins apply before contentsRect is read.
  group_->ensurePolished();
  // The contents rectangle is narrowed by 6 pixels on the left, 4 on the right and 2 at the
  // bottom.
  const QRect inside = group_->contentsRect().adjusted(6, 0, -4, -2);
  // Example: an inside height of 60 with 3 items gives rows of 20. The max keeps the row at least
  // 1 pixel when the group is shorter than its item count.
  const int row = std::max(1, inside.height() / n);
  for (int i = 0; i < n; ++i) {
    QAbstractButton* b = buttons_->button(i);
    const int h = std::min(row, b->sizeHint().height());
    // A 17-pixel button in a 20-pixel row sits (20 - 17) / 2 = 1 pixel below the row's top.
    b->setGeometry(inside.left(), inside.top() + i * row + (row - h) / 2, inside.width(), h);
  }
}

void RadioGroup::checkOnly(int index) {
  settingFromCode_ = true;
  // An exclusive group keeps one button checked, so exclusivity is lifted to clear them all and
  // then restored.
  buttons_->setExclusive(false);
  for (QAbstractButton* b : buttons_->buttons()) b->setChecked(false);
  buttons_->setExclusive(true);
  settingFromCode_ = false;
  // index_ is set before checking, so the handler already reads the new index.
  index_ = index;
  if (index >= 0) {
    // Checking the item is what raises the click, with the new index already in place.
    settingFromCode_ = true;
    buttons_->button(index)->setChecked(true);
    settingFromCode_ = false;
    // OnClick fires here because the toggle signal is muted by settingFromCode_. This gives one
    // OnClick for each change made by code.
    fire(OnClick, "OnClick");
  }
}

void RadioGroup::setItemIndex(int index) {
  // Example: with 3 items, 7 becomes 2 and -5 becomes -1. With no items the upper bound is -1, so
  // every index becomes -1.
  index = std::clamp(index, -1, count() - 1);
  if (index == index_) return;
  checkOnly(index);
}

void RadioGroup::userToggled(int id, bool checked) {
  // Ignores toggles made by code, the unchecking of the previous item, and a click on the item
  // already selected.
  if (settingFromCode_ || !checked || id == index_) return;
  index_ = id;
  fire(OnClick, "OnClick");
}

// ---------------------------------------------------------------------------------------------
// Form

Form::Form(std::string name) : Surface(std::move(name), new FormWidget(this), nullptr) {}

Form::~Form() = default;

void Form::setCaption(const QString& caption) {
  widget()->setWindowTitle(caption);
}
QString Form::caption() const {
  return widget()->windowTitle();
}

void Form::setClientSize(int width, int height) {
  // For a top-level widget, resize sets the client area, without the window frame.
  widget()->resize(width, height);
}

void Form::setIcon(const QPixmap& icon) {
  widget()->setWindowIcon(QIcon(icon));
}

namespace {
// Classic Windows families such as Tahoma come with Wine's fonts on many Linux systems, in a
// folder fontconfig does not index; use them from there rather than fall back to a wider face.
void ensureFontFamily(const QString& family) {
  // Nothing is loaded when a family of that name is already known, whatever its case.
  if (QFontDatabase::families().contains(family, Qt::CaseInsensitive)) return;
  // Example: "Courier New" gives "couriernew.ttf".
  const QString file = family.toLower().remove(' ') + QStringLiteral(".ttf");
  for (const char* dir :
       {"/usr/share/wine/fonts/", "/usr/share/fonts/truetype/wine/", "/usr/local/share/fonts/"}) {
    const QString path = QString::fromLatin1(dir) + file;
    // Stops at the first folder whose file Qt loads. If none loads, QFont falls back through Qt's
    // own matching.
    if (QFileInfo::exists(path) && QFontDatabase::addApplicationFont(path) >= 0) return;
  }
}
}  // namespace

void Form::setFont(const QString& family, int pixelHeight) {
  ensureFontFamily(family);
  QFont font(family);
  // The font height is set in pixels, as a designer gives it, not in points.
  font.setPixelSize(pixelHeight);
  font.setBold(false);
  font.setItalic(false);
  // Child widgets inherit this font unless they set their own.
  widget()->setFont(font);
}

void Form::setResizable(bool resizable) {
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
  if (resizable) flags |= Qt::WindowMaximizeButtonHint;
  widget()->setWindowFlags(flags);
  // Fixes whatever size the widget has now, so setClientSize must be called before
  // setResizable(false).
  if (!resizable) widget()->setFixedSize(widget()->size());
}

void Form::applyTabOrder() {
  std::vector<QWidget*> order;
  std::function<void(Control*)> walk = [&](Control* parent) {
    std::vector<Control*> kids;
    for (Control* c : parent->children_)
      if (c->tabOrder_ >= 0) kids.push_back(c);
    // A stable sort keeps creation order among equal numbers. For example, orders 2, 0 and 2 for
    // a, b and c give b, a, c.
    std::stable_sort(kids.begin(), kids.end(),
                     [](Control* a, Control* b) { return a->tabOrder_ < b->tabOrder_; });
    for (Control* c : kids) {
      // A surface adds its children to the tab order, never itself.
      if (dynamic_cast<Surface*>(c)) {
        walk(c);
      } else if (c->widget_->focusPolicy() != Qt::NoFocus) {
        order.push_back(c->widget_);
      } else {
        // A group takes focus through its items.
        for (QWidget* item : c->widget_->findChildren<QWidget*>())
          if (item->focusPolicy() & Qt::TabFocus) order.push_back(item);
      }
    }
  };
  walk(this);
  // Chains each widget to the next; with fewer than two widgets nothing changes.
  for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void Form::loaded() {
  std::function<void(Control*)> walk = [&](Control* parent) {
    for (Control* c : parent->children_) {
      if (auto* panel = dynamic_cast<Panel*>(c)) {
        panel->loaded_ = true;
        // The current size becomes the baseline, so the first OnResize needs a change from the
        // layout at the end of loading.
        panel->reportedWidth_ = panel->width();
        panel->reportedHeight_ = panel->height();
      }
      walk(c);
    }
  };
  walk(this);
}

void Form::showMinimizedCentred() {
  QWidget* w = widget();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Example: a 1920×1040 area has its centre at (959, 519), so a 400×300 form moves to (759,
    // 369).
    QRect area = screen->availableGeometry();
    QSize frame = w->size();
    const QPoint topLeft(area.center().x() - frame.width() / 2,
                         area.center().y() - frame.height() / 2);
    w->move(topLeft);
    // A panel that gave out its handle has made the form's native window already. Qt moves a
    // hidden widget's native window only after mapping it, so the window would appear where it
    // was made and then jump; place the native window itself while it is still unmapped.
    if (QWindow* native = w->windowHandle()) native->setPosition(topLeft);
  }
  // Without a primary screen, the form is shown minimised wherever it is.
  w->showMinimized();
}

void Form::shown() {
  // The guard makes OnShow fire at most once, however often the form is shown.
  if (showFired_) return;
  showFired_ = true;
  fire(OnShow, "OnShow");
}

// ---------------------------------------------------------------------------------------------
// Application

namespace {

Application::MessageBoxHook& messageBoxHook() {
  // A single hook is shared by every call; it stays empty until setMessageBoxHook fills it.
  static Application::MessageBoxHook hook;
  return hook;
}

struct NamedStyle {
  QString name;
  std::function<void()> apply;
};

QPalette darkSlatePalette() {
  // Charcoal greys with a slate-blue accent, close to the window's own colours.
  QPalette p;
  const QColor window(36, 41, 48), base(28, 32, 38), button(50, 56, 64), text(222, 226, 230);
  const QColor disabledText(118, 124, 132), accent(0, 120, 190);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabledText);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 80, 80));
  p.setColor(QPalette::Light, QColor(70, 78, 88));
  p.setColor(QPalette::Midlight, QColor(60, 67, 76));
  p.setColor(QPalette::Mid, QColor(44, 49, 56));
  p.setColor(QPalette::Dark, QColor(22, 25, 30));
  p.setColor(QPalette::Shadow, QColor(10, 12, 14));
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(90, 170, 230));
  // Disabled text uses one muted grey in all three text roles.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(42, 47, 54));
  return p;
}

const std::vector<NamedStyle>& styles() {
  // The list is built once, on first use; its order is the order styleNames offers.
  static const std::vector<NamedStyle> list = {
      {"Windows",
       [] {
         QApplication::setStyle(QStyleFactory::create("Fusion"));
         // Both entries use Fusion and differ only in palette; this one takes Fusion's standard
         // palette.
         QApplication::setPalette(QApplication::style()->standardPalette());
       }},
      {"Charcoal Dark Slate",
       [] {
         QApplication::setStyle(QStyleFactory::create("Fusion"));
         QApplication::setPalette(darkSlatePalette());
       }},
  };
  return list;
}

}  // namespace

std::vector<QString> Application::styleNames() {
  std::vector<QString> names;
  for (const auto& s : styles()) names.push_back(s.name);
  return names;
}

void Application::setStyle(const QString& name) {
  for (const auto& s : styles()) {
    // The first name that matches, ignoring case, is applied.
    if (s.name.compare(name, Qt::CaseInsensitive) == 0) {
      s.apply();
      return;
    }
  }
  // Example: the name "Blue" shows "Style 'Blue' not found." in an error box.
  messageBox(BoxKind::Error, withFullStop(QStringLiteral("Style '%1' not found").arg(name)));
}

QString Application::title() {
  QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  // If the executable's path gives no file name, the application name stands in.
  if (file.isEmpty()) file = QCoreApplication::applicationName();
  return titleFor(file);
}

QString titleFor(const QString& fileName) {
  QString name = fileName;
  int dot = name.indexOf('.');
  // Example: "MYTOOL.tar.gz" is cut to "MYTOOL" and returned as "Mytool".
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

QString withFullStop(const QString& message) {
  // "not found" gains a full stop because 'd' sorts after '.'. "Done." and "Failed!" stay as they
  // are, because '.' equals and '!' sorts before '.'. A message ending in a digit gains a full
  // stop.
  if (!message.isEmpty() && message.back() > QChar('.')) return message + '.';
  return message;
}

QString Application::errorText(const std::exception_ptr& error) {
  // Walk down nested errors to the innermost one.
  std::exception_ptr current = error;
  QString message = QStringLiteral("Unknown error");
  // The depth cap stops the walk after 64 levels of nesting.
  for (int depth = 0; current && depth < 64; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const std::nested_exception& nested) {
      // throw_with_nested makes an object that derives from both the thrown error and
      // nested_exception, so the cast reads each outer message before the walk descends. A null
      // nested pointer ends the loop with that message.
      if (auto* e = dynamic_cast<const std::exception*>(&nested))
        message = QString::fromUtf8(e->what());
      current = nested.nested_ptr();
      continue;
    } catch (const std::exception& e) {
      message = QString::fromUtf8(e.what());
    } catch (...) {
      // An innermost error that is not a std::exception shows only "Unknown error".
      message = QStringLiteral("Unknown error");
    }
    break;
  }
  return withFullStop(message);
}

// Unlike errorText, this keeps the outermost message as raised and adds no full stop.
QString Application::messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

bool Application::guard(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (...) {
    // Every error is caught, so nothing escapes guard into the caller or Qt's event loop.
    messageBox(BoxKind::Error, errorText(std::current_exception()));
    return false;
  }
}

void Application::messageBox(BoxKind kind, const QString& text) {
  const QString boxTitle = title();
  // A person running from a terminal, and the log, see every box too.
  std::fprintf(stderr, "%s: %s: %s\n", qPrintable(boxTitle),
               kind == BoxKind::Error ? "error" : "message", qPrintable(text));
  // The stderr line is printed even when a hook is set; the hook replaces only the dialog.
  if (messageBoxHook()) {
    messageBoxHook()(kind, boxTitle, text);
    return;
  }
  QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, boxTitle,
                  text, QMessageBox::Ok);
  // exec runs its own event loop and returns only after the box is closed.
  box.exec();
}

void Application::setMessageBoxHook(MessageBoxHook hook) {
  messageBoxHook() = std::move(hook);
}

}  // namespace toolkit
