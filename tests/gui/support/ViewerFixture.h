#pragma once

// A main window for widget tests, started the way the program starts it (Form_Load, then
// shown), with modal dialogs answered by a ScriptedPlatform, a private temporary folder and a
// private settings store. Usage:
//
//     TEST_F(ViewerFixture, SomeCase) {
//         openXml("a.xml", "<r><c/></r>");
//         platform->queueMessageBoxAnswer(MsgAnswer::No);
//         trigger("mnuclose");
//         EXPECT_EQ(title(), "XML Viewer");
//     }

#include "DropTextBox.h"
#include "ScriptedPlatform.h"
#include "frmXMLViewer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class QAction;

// One tree node as the tree control reports it.
struct TreeRow
{
    QString key;
    QString text;
    QString image;
    QString parentKey; // "" for a top-level node
    bool operator==(const TreeRow&) const = default;
};
void PrintTo(const TreeRow& row, std::ostream* os);

class ViewerFixture : public ::testing::Test
{
protected:
    // Fresh folder, settings store and globals; then a window started with an empty command
    // line (a new document).
    void SetUp() override;
    // Releases the window (its Form_Terminate stores the folder) and the platform double.
    void TearDown() override;

    // Replaces the window with a fresh one started with commandLine.
    frmXMLViewer& startWindow(const QString& commandLine = {});
    // Releases the window now, as the end of the program does.
    void releaseWindow();

    // Writes content to name inside the temporary folder; returns the full path.
    QString writeFile(const QString& name, const QByteArray& content) const;
    // Writes the file and opens it through OpenFile; returns the full path.
    QString openXml(const QString& name, const QByteArray& content);
    QString path(const QString& name) const;
    QByteArray readFile(const QString& path) const;

    // A menu item of the window by its objectName (fails the test when missing).
    QAction* action(const QString& objectName) const;
    // Triggers it as a click of the user would.
    void trigger(const QString& objectName);

    QString title() const;
    // The tree's nodes in insertion order (Nodes.Item(1..Count)).
    std::vector<TreeRow> treeRows() const;
    QStringList treeKeys() const;
    // Labels in display order, depth first, indented by two spaces per level.
    QStringList treeOutline() const;
    // Selects the node as a user's click does: selection, then the selection handler.
    void clickNode(const QString& key);
    // Texts of the message boxes shown so far.
    QStringList messageTexts() const;

    std::unique_ptr<QTemporaryDir> tempDir;
    std::unique_ptr<ScriptedPlatform> platform;
    std::unique_ptr<frmXMLViewer> window;
};
