// Placeholder bodies until this concern is built; replaced by its owner.
#include "frmXMLViewer.h"

void frmXMLViewer::TreeView1_Click() {}
void frmXMLViewer::TreeView1_GotFocus() {}
void frmXMLViewer::TreeView1_LostFocus() {}
void frmXMLViewer::TreeView1_BeforeLabelEdit(bool&) {}
void frmXMLViewer::TreeView1_AfterLabelEdit(bool&, QString&) {}
