// Placeholder until the About box is built; replaced by its owner.
#include "frmAbout.h"

frmAbout::frmAbout(QWidget* parent) : QDialog(parent) {}
void frmAbout::ShowModal(QWidget*) {}
void frmAbout::Form_Load() {}
void frmAbout::cmdOK_Click() {}
void frmAbout::lblLink_MouseMove() {}
void frmAbout::Form_MouseMove() {}
