/*
 * Checks the pictures and the cursor that Resources hands out: the tree images by exact key, their
 * two-size icons, the application icon with its SVG copy, and the splitter cursor. Stats turns an
 * image into counts of opaque and fully transparent pixels plus the set of distinct opaque
 * colours. Most tests judge a picture by those counts and bounds rather than by exact pixels, so
 * the artwork can change without breaking them. Exact pixel comparisons are used only to prove
 * that pictures differ, or that one size is the other pixel-doubled.
 */
#include "Resources.h"

#include <QBitmap>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

// Filled only by Stats; a default-constructed value means an empty image.
struct PictureStats
{
    int opaque = 0;
    int transparent = 0;
    // Holds only opaque pixels' ARGB values, so a transparent pixel never adds a colour, while a
    // partly transparent pixel counts as opaque and its alpha is part of the colour value.
    QSet<QRgb> colours;
};

PictureStats Stats(const QImage& image)
{
    PictureStats stats;
    // Converting to ARGB32 first makes pixel() carry a real alpha whatever the source format, for
    // example an indexed image.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb pixel = argb.pixel(x, y);
            // Only alpha exactly 0 counts as transparent; any other alpha counts as drawn.
            if (qAlpha(pixel) == 0) {
                ++stats.transparent;
            } else {
                ++stats.opaque;
                stats.colours.insert(pixel);
            }
        }
    }
    return stats;
}

// The parameter is a tree image key, passed to Resources::TreeImage unchanged.
class TreeImageTest : public ::testing::TestWithParam<const char*>
{};

TEST_P(TreeImageTest, LoadsAs32By32PictureInSixteenColours)
{
    const QPixmap pixmap = Resources::TreeImage(GetParam());
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    const PictureStats stats = Stats(pixmap.toImage());
    // Of the 32 × 32 = 1024 pixels, more than 60 must be drawn and more than 100 left clear;
    // between 2 and 16 distinct colours keeps it a small palette picture.
    EXPECT_GT(stats.opaque, 60) << "something is drawn";
    EXPECT_GT(stats.transparent, 100) << "the background shows through";
    EXPECT_GE(stats.colours.size(), 2);
    EXPECT_LE(stats.colours.size(), 16);
}

INSTANTIATE_TEST_SUITE_P(Keys, TreeImageTest,
                         ::testing::Values("Node", "NodeSelected", "Text", "TextSelected"));

TEST(TreeImages, AreFourDifferentPicturesAndUnknownKeysGiveNone)
{
    const char* keys[] = {"Node", "NodeSelected", "Text", "TextSelected"};
    QSet<QByteArray> distinct;
    for (const char* key : keys) {
        const QImage image = Resources::TreeImage(key).toImage().convertToFormat(
            QImage::Format_ARGB32);
        // Each image's raw ARGB32 bytes serve as the set key, so identical pictures collapse into
        // one entry and a size of 4 means all four keys give different pictures.
        distinct.insert(
            QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
    }
    EXPECT_EQ(distinct.size(), 4);
    // Lookup is case-sensitive, so "node" must miss even though "Node" exists.
    EXPECT_TRUE(Resources::TreeImage("node").isNull()) << "keys are exact";
    EXPECT_TRUE(Resources::TreeImage("").isNull());
    EXPECT_TRUE(Resources::TreeImage("Folder").isNull());
}

// Each tree picture comes at 32 pixels and at 64 for doubled screens: the same picture (as much
// drawn, the same colours), the chevrons drawn at the finer grid rather than pixels doubled.
TEST(TreeImages, ComeAtTwiceTheSizeForScaledScreens)
{
    for (const char* key : {"Node", "NodeSelected", "Text", "TextSelected"}) {
        SCOPED_TRACE(key);
        const QIcon icon = Resources::TreeIcon(key);
        ASSERT_FALSE(icon.isNull());
        EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
        EXPECT_TRUE(icon.availableSizes().contains(QSize(64, 64)));
        const QImage small
            = icon.pixmap(QSize(32, 32), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage large
            = icon.pixmap(QSize(32, 32), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(small.size(), QSize(32, 32));
        ASSERT_EQ(large.size(), QSize(64, 64));
        const PictureStats a = Stats(small), b = Stats(large);
        // The 64 picture has four times the area, so it should have about four times the opaque
        // pixels, within 80% of a.opaque: 100 opaque at 32 allows 320 to 480 at 64.
        EXPECT_NEAR(b.opaque, 4 * a.opaque, a.opaque * 4 / 5);
        // An identical colour set rules out smooth upscaling, which would add blended colours.
        EXPECT_EQ(b.colours, a.colours);
        const QImage doubled = small.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        // Only the Node pictures must differ from a pixel-doubled small one; the Text pictures may
        // be plain doubles.
        if (QByteArray(key).startsWith("Node")) {
            EXPECT_NE(large, doubled);
        }
    }
    EXPECT_TRUE(Resources::TreeIcon("Folder").isNull());
}

TEST(AppIcon, Is32By32AndDrawn)
{
    const QIcon icon = Resources::AppIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
    // The large size is the same picture, pixel for pixel.
    const QImage small = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage large = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(large.size(), QSize(64, 64));
    // FastTransformation samples without blending, so equality means the 64 picture is the 32
    // picture with each pixel doubled.
    EXPECT_EQ(large.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation), small);
    const PictureStats stats = Stats(icon.pixmap(32, 32).toImage());
    EXPECT_GT(stats.opaque, 100);
    EXPECT_GE(stats.colours.size(), 3) << "brackets and cubes in their colours";
    EXPECT_LE(stats.colours.size(), 16);
}

TEST(AppIcon, ScalableCopyIsWellFormedSvg)
{
    QFile file(":/images/xmlviewer.svg");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    int rects = 0;
    QString viewBox;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement) {
            // viewBox is read from the root svg element; the loop goes on to count every rect
            // start tag in the file.
            if (xml.name() == QLatin1String("svg"))
                viewBox = xml.attributes().value("viewBox").toString();
            // The comparison's bool adds 0 or 1 to the count.
            rects += xml.name() == QLatin1String("rect");
        }
    }
    // A parse error ends the loop early through atEnd, so this check also covers a truncated file.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(viewBox, "0 0 32 32");
    EXPECT_GT(rects, 10);
}

TEST(SplitterCursor, IsMonochrome32By32WithItsHotSpot)
{
    const QCursor cursor = Resources::SplitterCursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    // The hot spot is the pixel that points; the final check of this test requires it to lie on a
    // shown pixel.
    EXPECT_EQ(cursor.hotSpot(), QPoint(15, 12));
    const QBitmap bitmap = cursor.bitmap();
    const QBitmap mask = cursor.mask();
    ASSERT_FALSE(bitmap.isNull());
    ASSERT_FALSE(mask.isNull());
    EXPECT_EQ(bitmap.size(), QSize(32, 32));
    EXPECT_EQ(mask.size(), QSize(32, 32));

    const QImage black = bitmap.toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage shown = mask.toImage().convertToFormat(QImage::Format_ARGB32);
    int blackCount = 0, shownCount = 0, blackOutsideMask = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Grey below 128 counts as a set bit: a black pixel in the bitmap, a shown pixel in
            // the mask.
            const bool isBlack = qGray(black.pixel(x, y)) < 128;
            const bool isShown = qGray(shown.pixel(x, y)) < 128;
            blackCount += isBlack;
            shownCount += isShown;
            // A black pixel outside the mask would never be drawn, so the count must stay 0.
            blackOutsideMask += isBlack && !isShown;
        }
    }
    EXPECT_GT(blackCount, 30);
    EXPECT_GT(shownCount, blackCount) << "a white rim keeps it visible on dark ground";
    // Fewer than 512 of the 1024 pixels may be shown.
    EXPECT_LT(shownCount, 32 * 32 / 2) << "most of the square is see-through";
    EXPECT_EQ(blackOutsideMask, 0);
    // The bar runs through the hot spot.
    EXPECT_TRUE(qGray(shown.pixel(15, 12)) < 128);
}

} // namespace
