// Placeholder bodies until this concern is built; replaced by its owner.
#include "frmXMLViewer.h"

void frmXMLViewer::TreeView1_MouseUp(int, int, int, int) {}
void frmXMLViewer::mnuCopyNode_Click() {}
void frmXMLViewer::mnuCut_Click() {}
void frmXMLViewer::mnuPasteNode_Click() {}
void frmXMLViewer::mnuDeleteNode_Click() {}
