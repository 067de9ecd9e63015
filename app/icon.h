// The program's icon, drawn in code so every size is sharp: a monitor whose screen sends waves.
#pragma once

#include <QImage>
#include <QPixmap>

QImage drawLumavexIcon(int size);
QPixmap lumavexIcon(int size);
