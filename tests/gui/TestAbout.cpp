// The About dialog: captions, closing keys, the link's hover colours and its click.

#include "frmAbout.h"

#include "Platform.h"
#include "SystemColors.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// The value is laid out blue-green-red, so ColorFromOle turns it into QColor(0, 0, 255), the pure
// blue that FixedGeometryAndLook checks; kMagenta reads the same in either byte order.
constexpr std::uint32_t kBlue = 0xFF0000; // blue-green-red
constexpr std::uint32_t kMagenta = 0xFF00FF;

// Every colour check in these tests reads the palette's WindowText role, so a colour applied to a
// label some other way would not be seen here.
QColor TextColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

class AboutTest : public ::testing::Test
{
protected:
    // The link opener is replaced before the dialog is built, so a click only records its URL in
    // opened. The test stops at once if the window is never exposed, because the mouse moves and
    // key clicks below need a mapped window.
    void SetUp() override
    {
        frmAbout::SetLinkOpener([this](const QUrl& url) { opened.push_back(url); });
        dialog = std::make_unique<frmAbout>(&owner);
        dialog->Form_Load();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    // Resets the static opener to an empty function, so the lambda that captures this fixture does
    // not outlive it into later tests.
    void TearDown() override { frmAbout::SetLinkOpener({}); }

    // A bare move, no button held, as the window system delivers it.
    void moveOver(QWidget* widget, QPoint pos = {})
    {
        // A null pos, the default, means the widget's centre, so an explicit {0, 0} also lands on
        // the centre; {3, 3} aims near the corner instead.
        QTest::mouseMove(widget, pos.isNull() ? widget->rect().center() : pos);
    }
    bool linkIs(std::uint32_t color) const
    {
        // Both must agree: the colour value the dialog reports, and the label's palette colour
        // after conversion. A stale field or a stale palette each fails the check.
        return dialog->LinkColor() == color && TextColor(dialog->lblLink) == ColorFromOle(color);
    }

    // Declared before dialog, so it is destroyed after it: the unique_ptr deletes its child first,
    // and the owner then has nothing left to delete.
    QWidget owner;
    std::unique_ptr<frmAbout> dialog;
    std::vector<QUrl> opened;
};

} // namespace

TEST_F(AboutTest, LoadFillsCaptionVersionAndTitle)
{
    // Checked once as built from App::Title() and once as a literal, so a change to the title
    // string itself also shows up.
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("About ") + App::Title());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("About Tarvo_XMLViewer"));
    EXPECT_EQ(dialog->lblVersion->text(), QStringLiteral("Version 2.1.0"));
    EXPECT_EQ(dialog->lblTitle->text(), QStringLiteral("Tarvo_XMLViewer"));
    EXPECT_EQ(dialog->lblDescription->text(), QStringLiteral("XML Data Viewer/Editor"));
    EXPECT_EQ(dialog->lblLink->text(),
              QStringLiteral("shop.tarvo.example?txtSearch=Tarvo_XMLViewer"));
    EXPECT_EQ(dialog->cmdOK->text(), QStringLiteral("OK"));
}

TEST_F(AboutTest, FixedGeometryAndLook)
{
    EXPECT_EQ(dialog->size(), QSize(445, 270));
    // Equal minimum and maximum sizes keep the dialog at exactly 445 by 270.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // A dialog of its owner: transient, so not in the task bar.
    EXPECT_EQ(dialog->parentWidget(), &owner);
    // The mask keeps only the window-type bits, so hint flags do not affect the comparison.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);

    EXPECT_EQ(dialog->cmdOK->geometry(), QRect(288, 232, 84, 31));
    EXPECT_EQ(dialog->picIcon->geometry(), QRect(16, 16, 36, 36));
    EXPECT_EQ(dialog->lblTitle->geometry(), QRect(72, 16, 259, 32));
    EXPECT_EQ(dialog->lblVersion->geometry(), QRect(72, 56, 259, 23));
    EXPECT_EQ(dialog->lblDescription->geometry(), QRect(72, 96, 259, 78));
    EXPECT_EQ(dialog->lblLink->geometry(), QRect(8, 192, 433, 25));

    EXPECT_TRUE(dialog->cmdOK->isDefault());
    EXPECT_FALSE(dialog->picIcon->pixmap().isNull());
    EXPECT_EQ(TextColor(dialog->lblTitle), QColor(Qt::black));
    EXPECT_EQ(TextColor(dialog->lblDescription), QColor(Qt::black));
    EXPECT_TRUE(dialog->lblLink->font().underline());
    // Before any mouse move, the link starts blue.
    EXPECT_TRUE(linkIs(kBlue));
    EXPECT_EQ(TextColor(dialog->lblLink), QColor(0, 0, 255));
    for (const QLabel* label :
         {dialog->lblTitle, dialog->lblVersion, dialog->lblDescription, dialog->lblLink}) {
        EXPECT_EQ(label->font().family(), QStringLiteral("MS Sans Serif"));
        EXPECT_EQ(label->font().pointSize(), 12);
    }
}

TEST_F(AboutTest, EnterAndEscCloseTheDialog)
{
    // The same dialog is shown again for each key. Each key must hide it and also go through the
    // OK button, whose clicked signal fires exactly once.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        // The spy is created inside the loop, so its count starts at zero for each key.
        QSignalSpy clicked(dialog->cmdOK, &QPushButton::clicked);
        QTest::keyClick(dialog.get(), key);
        EXPECT_FALSE(dialog->isVisible()) << key;
        EXPECT_EQ(clicked.count(), 1) << key;
    }
}

TEST_F(AboutTest, LinkTurnsMagentaOverItAndBlueOnlyOverTheBareSurface)
{
    moveOver(dialog->lblLink);
    EXPECT_TRUE(linkIs(kMagenta));

    // Moves over the other controls leave it magenta.
    for (QWidget* control :
         {static_cast<QWidget*>(dialog->lblTitle), static_cast<QWidget*>(dialog->lblVersion),
          static_cast<QWidget*>(dialog->lblDescription), static_cast<QWidget*>(dialog->picIcon),
          static_cast<QWidget*>(dialog->cmdOK)}) {
        moveOver(control);
        EXPECT_TRUE(linkIs(kMagenta)) << control->metaObject()->className();
    }

    // A spot of the dialog outside every control.
    const QPoint bare(430, 10);
    // The point must hit no child. Otherwise the move would land on a control, and the reset to
    // blue would not be exercised.
    ASSERT_EQ(dialog->childAt(bare), nullptr);
    moveOver(dialog.get(), bare);
    EXPECT_TRUE(linkIs(kBlue));

    // Coming back to any spot on the link, not only its centre, turns it magenta again.
    moveOver(dialog->lblLink, {3, 3});
    EXPECT_TRUE(linkIs(kMagenta));
}

TEST_F(AboutTest, ClickOnTheLinkOpensTheShopSearch)
{
    // Only the left button opens the link; a right click records nothing.
    QTest::mouseClick(dialog->lblLink, Qt::RightButton);
    EXPECT_TRUE(opened.empty());
    QTest::mouseClick(dialog->lblLink, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0],
              QUrl(QStringLiteral("https://shop.tarvo.example/?txtSearch=Tarvo_XMLViewer")));
    // Opening the link leaves the dialog open.
    EXPECT_TRUE(dialog->isVisible());
}

TEST(AboutModal, EveryShowingIsLoadedAfreshCentredAndReturnsOnClose)
{
    QWidget owner;
    owner.show();
    struct Seen
    {
        QString title, version;
        std::uint32_t linkColor = 0;
        QPoint centre;
    };
    std::vector<Seen> seen;
    for (int showing = 0; showing < 2; ++showing) {
        // ShowModal blocks in its own event loop, so this zero-delay timer fires inside that loop.
        // It records what the dialog shows, moves over the link, and then presses Esc, which ends
        // the loop and lets ShowModal return.
        QTimer::singleShot(0, [&] {
            auto* shown = qobject_cast<frmAbout*>(QApplication::activeModalWidget());
            // A failed ASSERT here only leaves the lambda; the size check after the loop catches
            // the missing entry.
            ASSERT_NE(shown, nullptr);
            seen.push_back({shown->windowTitle(), shown->lblVersion->text(), shown->LinkColor(),
                            shown->geometry().center()});
            // Leave the link magenta: the next showing must start blue again.
            QTest::mouseMove(shown->lblLink);
            QTest::keyClick(shown, Qt::Key_Escape);
        });
        frmAbout::ShowModal(&owner);
    }
    ASSERT_EQ(seen.size(), 2u);
    const QPoint screenCentre = owner.screen()->availableGeometry().center();
    for (const Seen& s : seen) {
        EXPECT_EQ(s.title, QStringLiteral("About Tarvo_XMLViewer"));
        EXPECT_EQ(s.version, QStringLiteral("Version 2.1.0"));
        // For the second showing, blue proves that the magenta left by the first showing did not
        // carry over into a freshly loaded dialog.
        EXPECT_EQ(s.linkColor, kBlue);
        // Placed before the window frame is known: centred to within the frame's width.
        EXPECT_LE(std::abs(s.centre.x() - screenCentre.x()), 3);
        EXPECT_LE(std::abs(s.centre.y() - screenCentre.y()), 3);
    }
}

// A fixed text colour never falls below readable contrast with the palette's background: black
// stays black on light schemes, and turns readable on dark ones (the link's colours too).
TEST(AboutColours, FixedColoursStayReadableOnDarkPalettes)
{
    // Linearises each sRGB channel and then weights them into relative luminance, which runs from
    // 0 for black to 1 for white.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF())
               + 0.0722 * channel(c.blueF());
    };
    const auto contrast = [&](const QColor& a, const QColor& b) {
        const double la = luminance(a), lb = luminance(b);
        // The ratio runs from 1 to 21. For example, black on white gives (1 + 0.05) / (0 + 0.05) =
        // 21.
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    // The application palette is global, so it is saved here and restored at the end. Otherwise
    // later tests would run under the last case's colours.
    const QPalette original = QApplication::palette();
    const struct
    {
        const char* name;
        QColor window, text;
        bool blackStays;
    } cases[] = {
        {"light", QColor(0xEF, 0xEF, 0xEF), Qt::black, true},
        {"dark", QColor(0x2B, 0x2B, 0x2B), QColor(0xEE, 0xEE, 0xEE), false},
        {"dark with dark text", QColor(0x20, 0x20, 0x20), QColor(0x30, 0x30, 0x30), false},
        {"mid grey", QColor(0x60, 0x60, 0x60), Qt::white, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPalette palette = original;
        palette.setColor(QPalette::Window, c.window);
        palette.setColor(QPalette::WindowText, c.text);
        QApplication::setPalette(palette);
        QWidget owner;
        // A fresh dialog is built for each case, so it picks up the palette that was just set.
        frmAbout dialog(&owner);
        dialog.Form_Load();
        for (QLabel* label : {dialog.lblTitle, dialog.lblDescription, dialog.lblLink}) {
            SCOPED_TRACE(label->text().toStdString());
            // Each label's text must reach a ratio of at least 4.5 against the dialog's window
            // colour.
            EXPECT_GE(contrast(TextColor(label), dialog.palette().color(QPalette::Window)), 4.5);
        }
        // Only the light case requires the labels to stay exactly black; the other cases need only
        // reach the contrast.
        if (c.blackStays) {
            EXPECT_EQ(TextColor(dialog.lblTitle), QColor(Qt::black));
            EXPECT_EQ(TextColor(dialog.lblDescription), QColor(Qt::black));
        }
    }
    QApplication::setPalette(original);
}
