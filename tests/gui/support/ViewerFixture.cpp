/*
 * Gives each widget test a fresh temporary folder, fresh path and settings globals and a scripted
 * platform, then starts the main window. TearDown undoes these in reverse order, releasing the
 * window before the platform and globals go. Helpers write files into the folder, open them in the
 * window, trigger named actions and read the tree back as rows, keys or an indented outline. Rows
 * follow the node collection in insertion order, while the outline walks the item model in display
 * order.
 */
#include "ViewerFixture.h"

#include "Globals.h"
#include "TestFiles.h"
#include "TreeControl.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>

#include <ostream>

void PrintTo(const TreeRow& row, std::ostream* os)
{
    *os << '{' << row.key.toStdString() << ", \"" << row.text.toStdString() << "\", "
        << row.image.toStdString() << ", parent " << row.parentKey.toStdString() << '}';
}

void ViewerFixture::SetUp()
{
    tempDir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(tempDir->isValid());
    ASSERT_TRUE(QDir(tempDir->path()).mkpath(QStringLiteral("config")));
    // Overrides, for this test only, the folders main pointed the whole run at, so settings
    // written by one test never reach the next.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    // Recovery journals too stay inside the test's folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(path(QStringLiteral("state"))));
    gPathTools = std::make_unique<PathTools>();
    gRegistry = std::make_unique<RegistryStore>();
    gLastPathOpened.clear();
    platform = std::make_unique<ScriptedPlatform>();
    // An empty command line starts the window on a new document.
    startWindow();
}

void ViewerFixture::TearDown()
{
    releaseWindow();
    platform.reset();
    gRegistry.reset();
    gPathTools.reset();
    gLastPathOpened.clear();
    tempDir.reset();
}

frmXMLViewer& ViewerFixture::startWindow(const QString& commandLine)
{
    // The old window is destroyed before the new one is made, so at most one window exists at a
    // time.
    releaseWindow();
    window = std::make_unique<frmXMLViewer>();
    window->Form_Load(commandLine);
    window->show();
    return *window;
}

void ViewerFixture::releaseWindow()
{
    if (!window)
        return;
    window.reset();
    // Deletes at once the objects the window handed to deleteLater, instead of on some later turn
    // of an event loop that a test may never run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString ViewerFixture::path(const QString& name) const
{
    return tempDir->filePath(name);
}

QString ViewerFixture::writeFile(const QString& name, const QByteArray& content) const
{
    const QString full = path(name);
    testfiles::writeFile(QFile::encodeName(full).toStdString(),
                         std::string_view(content.constData(), std::size_t(content.size())));
    return full;
}

QString ViewerFixture::openXml(const QString& name, const QByteArray& content)
{
    const QString full = writeFile(name, content);
    window->OpenFile(full);
    return full;
}

QByteArray ViewerFixture::readFile(const QString& filePath) const
{
    return QByteArray::fromStdString(
        testfiles::readFile(QFile::encodeName(filePath).toStdString()));
}

QAction* ViewerFixture::action(const QString& objectName) const
{
    auto* found = window->findChild<QAction*>(objectName);
    // EXPECT rather than ASSERT: the test goes on and callers get nullptr, which trigger then
    // skips.
    EXPECT_NE(found, nullptr) << "no action " << objectName.toStdString();
    return found;
}

void ViewerFixture::trigger(const QString& objectName)
{
    if (QAction* item = action(objectName))
        item->trigger();
}

QString ViewerFixture::title() const
{
    return window->windowTitle();
}

std::vector<TreeRow> ViewerFixture::treeRows() const
{
    std::vector<TreeRow> rows;
    TreeNodes& nodes = window->TreeView1->Nodes();
    // The node collection counts from 1 and Count is inclusive: 3 nodes are Item(1) to Item(3).
    for (int i = 1; i <= nodes.Count(); ++i) {
        const TreeNode node = nodes.Item(i);
        const TreeNode parent = node.Parent();
        // A top-level node has no parent and gets an empty parentKey.
        rows.push_back({node.Key(), node.Text(), node.Image(), parent ? parent.Key() : QString()});
    }
    return rows;
}

QStringList ViewerFixture::treeKeys() const
{
    QStringList keys;
    for (const TreeRow& row : treeRows())
        keys << row.key;
    return keys;
}

namespace {
void Outline(const QAbstractItemModel* model, const QModelIndex& parent, int depth,
             QStringList& out)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // Two spaces per level: for <r><c/></r> the lines are "r" and "  c".
        out << QString(depth * 2, QLatin1Char(' ')) + index.data(Qt::DisplayRole).toString();
        Outline(model, index, depth + 1, out);
    }
}
} // namespace

QStringList ViewerFixture::treeOutline() const
{
    QStringList out;
    Outline(window->TreeView1->model(), QModelIndex(), 0, out);
    return out;
}

void ViewerFixture::clickNode(const QString& key)
{
    // The window follows a change of selection by itself; a node already selected is shown
    // afresh, as a click on it would.
    const TreeNode node = window->TreeView1->Nodes().Item(key);
    if (window->TreeView1->SelectedItem() == node)
        window->TreeView1_Click();
    else
        window->TreeView1->SetSelectedItem(node);
}

QStringList ViewerFixture::messageTexts() const
{
    QStringList texts;
    for (const MessageBoxRequest& request : platform->messages)
        texts << request.text;
    return texts;
}
