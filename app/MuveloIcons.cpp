// Draws the desktop entry's icon images at build time, from the shapes the app's icon is drawn with:
//
//   MuveloIcons <folder>      writes <folder>/hicolor/<n>x<n>/apps/muvelo.png for each size
//
// The scalable icon beside them is app/desktop/muvelo.svg.

#include "app/shell/AppIcon.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MuveloIcons <folder>\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int side : muvelo::appIconSizes) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(side);
        if (!QDir().mkpath(folder) || !muvelo::appIconImage(side, muvelo::AppIconState::plain).save(folder + "/muvelo.png", "PNG")) {
            std::fprintf(stderr, "MuveloIcons: could not write %s/muvelo.png\n", folder.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
