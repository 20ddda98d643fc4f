#pragma once

// The About dialog: application title, version, description and a link to the shop.

#include <QDialog>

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

    QPushButton* cmdOK = nullptr;
    QLabel* picIcon = nullptr;
    QLabel* lblDescription = nullptr;
    QLabel* lblTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblLink = nullptr;
};
