#include "app/program.h"

#include <QApplication>
#include <QGuiApplication>
#include <cstdio>

// From Xlib; declared here because its macros clash with Qt's headers.
extern "C" int XInitThreads(void);

namespace program {

std::unique_ptr<TFrmLumavex> createMainWindow() {
  auto form = std::make_unique<TFrmLumavex>();
  FrmLumavex = form.get();
  toolkit::Application::guard([&] {
    if (form->OnCreate) form->OnCreate();
  });
  return form;
}

void showMainWindow(TFrmLumavex& form) {
  form.showMinimizedCentred();
}

void shutdown(std::unique_ptr<TFrmLumavex> form) {
  // The engine's objects are still running here; they end when their references go.
  form.reset();
  FrmLumavex = nullptr;
  ReleasePipeline();
}

int run(int argc, char** argv) {
  // The engine talks to the X server from its own threads; Xlib must know before the first
  // connection of the process opens, which the toolkit's is.
  XInitThreads();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumavex"));
  QApplication::setApplicationVersion(QStringLiteral("1.1.12.160"));
  QGuiApplication::setDesktopFileName(QStringLiteral("io.lumavex.Lumavex"));
  QApplication::setQuitOnLastWindowClosed(true);
  com::Apartment apartment;
  std::unique_ptr<TFrmLumavex> form;
  try {
    toolkit::Application::setStyle(QStringLiteral("Charcoal Dark Slate"));
    form = createMainWindow();
  } catch (...) {
    toolkit::Application::messageBox(toolkit::Application::BoxKind::Error,
                                     toolkit::Application::errorText(std::current_exception()));
    return 1;
  }
  showMainWindow(*form);
  int code = app.exec();
  shutdown(std::move(form));
  return code;
}

}  // namespace program
