#pragma once

// The About dialog: application title, version, description and a link to the shop.

#include <QDialog>
#include <QUrl>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;

class frmAbout : public QDialog
{
    Q_OBJECT
public:
    explicit frmAbout(QWidget* parent = nullptr);

    // Loads a fresh dialog and shows it modally; returns when it is closed.
    static void ShowModal(QWidget* parent);

    void Form_Load();
    void cmdOK_Click();
    void lblLink_MouseMove();
    void Form_MouseMove();
    // Opens the shop's search page through the link opener.
    void lblLink_Click();

    // The page the link label names, with its scheme.
    static QUrl LinkUrl();
    // What opens the link; the desktop's browser unless replaced (tests record instead).
    // An empty function restores the browser.
    using LinkOpener = std::function<void(const QUrl&)>;
    static void SetLinkOpener(LinkOpener opener);

    // The link label's text colour, blue-green-red.
    std::uint32_t LinkColor() const { return m_linkColor; }

    QPushButton* cmdOK = nullptr;
    QLabel* picIcon = nullptr;
    QLabel* lblDescription = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblLink = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setLinkColor(std::uint32_t color);
    void centreOnScreen();

    std::uint32_t m_linkColor = 0;
};
