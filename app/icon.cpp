#include "app/icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QImage drawLumavexIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 256.0, size / 256.0);

  // Rounded tile in the window's charcoal.
  QLinearGradient tile(0, 0, 0, 256);
  tile.setColorAt(0, QColor(52, 60, 71));
  tile.setColorAt(1, QColor(28, 32, 38));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

  // Monitor with the preview panel's blue screen.
  p.setBrush(QColor(210, 216, 222));
  p.drawRoundedRect(QRectF(34, 52, 150, 104), 10, 10);
  QLinearGradient screen(0, 60, 0, 146);
  screen.setColorAt(0, QColor(0, 120, 190));
  screen.setColorAt(1, QColor(0, 88, 143));
  p.setBrush(screen);
  p.drawRect(QRectF(44, 62, 130, 84));
  p.setBrush(QColor(210, 216, 222));
  p.drawRect(QRectF(99, 156, 20, 22));
  p.drawRoundedRect(QRectF(72, 176, 74, 12), 5, 5);

  // A play mark on the screen.
  QPainterPath play;
  play.moveTo(96, 84);
  play.lineTo(96, 124);
  play.lineTo(128, 104);
  play.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(play);

  // Waves leaving the screen: the picture going out on the network.
  QPen wave(QColor(255, 170, 40), 12, Qt::SolidLine, Qt::RoundCap);
  p.setPen(wave);
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < 3; ++i) {
    const double r = 30 + i * 24;
    p.drawArc(QRectF(166 - r, 104 - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
  }
  p.end();
  return image;
}

QPixmap lumavexIcon(int size) {
  return QPixmap::fromImage(drawLumavexIcon(size));
}
