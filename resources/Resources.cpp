#include "Resources.h"

#include <QBitmap>
#include <QImage>

// The pictures live in a static library: pull its resource data in explicitly, so they load
// whatever the linker decided to keep. (Q_INIT_RESOURCE must be used outside any namespace.)
static void EnsureResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(xmlviewer_resources);
        return true;
    }();
    (void)loaded;
}

namespace {

QString ImageFile(const QString& key)
{
    if (key == QLatin1String("Node"))
        return QStringLiteral(":/images/node.xpm");
    if (key == QLatin1String("NodeSelected"))
        return QStringLiteral(":/images/node_selected.xpm");
    if (key == QLatin1String("Text"))
        return QStringLiteral(":/images/text.xpm");
    if (key == QLatin1String("TextSelected"))
        return QStringLiteral(":/images/text_selected.xpm");
    return {};
}

} // namespace

namespace Resources {

QIcon AppIcon()
{
    EnsureResources();
    const QPixmap picture(QStringLiteral(":/images/xmlviewer.xpm"));
    QIcon icon(picture);
    // Doubled pixel for pixel, so task bars and switchers that want it larger get it crisp.
    icon.addPixmap(
        picture.scaled(picture.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    return icon;
}

QPixmap TreeImage(const QString& key)
{
    EnsureResources();
    const QString file = ImageFile(key);
    return file.isEmpty() ? QPixmap() : QPixmap(file);
}

QIcon TreeIcon(const QString& key)
{
    EnsureResources();
    const QString file = ImageFile(key);
    if (file.isEmpty())
        return {};
    QIcon icon;
    icon.addFile(file, QSize(32, 32));
    QString doubled = file;
    doubled.replace(QLatin1String(".xpm"), QLatin1String("@2x.xpm"));
    icon.addFile(doubled, QSize(64, 64));
    return icon;
}

QCursor SplitterCursor()
{
    EnsureResources();
    // A true two-colour cursor: black where the picture is black, white where it is white,
    // see-through elsewhere.
    const QImage picture = QImage(QStringLiteral(":/images/splitter.xpm"))
                               .convertToFormat(QImage::Format_ARGB32);
    QImage black(picture.size(), QImage::Format_MonoLSB);
    QImage opaque(picture.size(), QImage::Format_MonoLSB);
    // Index 1 is black: a set bit in a bitmap.
    black.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    opaque.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    black.fill(0);
    opaque.fill(0);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            if (qAlpha(pixel) < 128)
                continue;
            opaque.setPixel(x, y, 1);
            if (qGray(pixel) < 128)
                black.setPixel(x, y, 1);
        }
    }
    return QCursor(QBitmap::fromImage(black), QBitmap::fromImage(opaque), 15, 12);
}

} // namespace Resources
