#include "app/program.h"

#include <stdlib.h>
#include <unistd.h>
#include <QApplication>
#include <QGuiApplication>

#include <atomic>
#include <cstdio>

// From Xlib; declared here because its macros clash with Qt's headers.
extern "C" int XInitThreads(void);

namespace program {
namespace {

// Set once the program leaves the usual way, when its message loop has ended.
std::atomic<bool> g_leavingNormally{false};

// The display can go away under the program: a desktop logging out, an X server stopped. Qt's
// and Xlib's handlers of a broken connection then call exit() on whichever thread noticed,
// while the engine's threads still run, and exit() would destroy the program's statics under
// them (a crash, and a crash report). Any exit but the usual one therefore ends the process at
// once, with the status it was given, after saying why on standard error; the lines above it
// name the connection that broke.
void leaveAtOnce(int status, void*) {
  if (g_leavingNormally) return;
  static const char kText[] =
      "lumavex: leaving at once after the error above (the display or "
      "a library it needs went away)\n";
  if (::write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
    // Nothing else can be said.
  }
  ::_exit(status != 0 ? status : 1);
}

}  // namespace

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
  // Registered last, so that it runs before anything else exit() would do.
  ::on_exit(leaveAtOnce, nullptr);
  int code = app.exec();
  g_leavingNormally = true;
  shutdown(std::move(form));
  return code;
}

}  // namespace program
