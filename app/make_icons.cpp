// Writes the program's icon as PNG files for the desktop: make_icons OUTDIR writes
// OUTDIR/<size>x<size>/apps/lumavex.png for every size the desktop asks for.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

#include "app/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons OUTDIR\n");
    return 2;
  }
  for (int size : {16, 24, 32, 48, 128, 256}) {
    const QString dir =
        QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(dir) || !drawLumavexIcon(size).save(dir + QStringLiteral("/lumavex.png"))) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
