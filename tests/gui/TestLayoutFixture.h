#pragma once

// The shown main window of ViewerFixture, whose client area can be set to a size, with the
// checks every layout shares. The pointer and its confinement go to the ScriptedPlatform.

#include "ViewerFixture.h"

#include "SplitterBar.h"
#include "TreeControl.h"

#include <QGroupBox>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>

class LayoutFixture : public ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }

    frmXMLViewer& w() { return *window; }
    SplitterBar* bar() { return window->Splitter[0]; }

    // Lets the resize events and the passes they start run out: events are handled until
    // twice in a row they leave the window and its controls where they were.
    void settle()
    {
        const auto where = [this] {
            return std::tuple(window->WindowState(), window->frameGeometry(), geometries());
        };
        int still = 0;
        for (int round = 0; round < 200 && still < 2; ++round) {
            const auto before = where();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            still = where() == before ? still + 1 : 0;
        }
        ASSERT_EQ(still, 2) << "the window keeps moving";
    }

    // The window's frame on one side, as the pass computes it.
    int border() { return (window->frameGeometry().width() - window->ScaleWidth()) / 2; }

    // Resizes the window so that its client area gets the given size.
    void setClientSize(int width, int height)
    {
        if (window->WindowState() != 0) {
            window->showNormal();
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->WindowState() == 0; }));
            settle();
        }
        const QSize chrome = window->size() - window->client->size();
        window->resize(width + chrome.width(), height + chrome.height());
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->client->size() == QSize(width, height); }))
            << window->client->width() << " x " << window->client->height();
        settle();
    }

    // Resizes the window's outer height, frame included, to pixels.
    void resizeOuterHeight(int pixels)
    {
        const int frameExtra = window->frameGeometry().height() - window->height();
        window->resize(window->width(), pixels - frameExtra);
        settle();
    }

    std::array<QRect, 5> geometries()
    {
        return {window->TreeView1->geometry(), bar()->geometry(), window->fraProperties->geometry(),
                window->txtText->geometry(), window->pctToolBar->geometry()};
    }

    // Where the pass puts everything for the current client size and bar position.
    void expectLaidOut()
    {
        const int sw = window->ScaleWidth();
        const int sh = window->ScaleHeight();
        const int treeH = sh - 21;
        const int left = bar()->x();
        EXPECT_EQ(window->TreeView1->geometry(), QRect(2, 11, left - 10, treeH));
        EXPECT_EQ(bar()->geometry(), QRect(left, 13, 6, treeH - 4));
        const QRect panels(left + 6, 11, sw - left - 6, treeH);
        EXPECT_EQ(window->fraProperties->geometry(), panels);
        EXPECT_EQ(window->txtText->geometry(), window->fraProperties->geometry());
        EXPECT_EQ(window->pctToolBar->width(), sw);
        // From client (20, 20) to 20 pixels inside the right edge and the bar's bottom, on the
        // screen where the client stood at the pass.
        const RECT& clip = window->mSplitterClip;
        EXPECT_EQ(clip.right - clip.left, sw - 40);
        EXPECT_EQ(clip.bottom - clip.top, 13 + treeH - 4 - 40);
    }

    // The confinement rectangle for the client where it stands now.
    RECT clipNow()
    {
        const QPoint near = window->client->mapToGlobal(QPoint(20, 20));
        const QPoint far = window->client->mapToGlobal(
            QPoint(window->ScaleWidth() - 20, bar()->y() + bar()->height() - 20));
        return {near.x(), near.y(), far.x(), far.y()};
    }
};
