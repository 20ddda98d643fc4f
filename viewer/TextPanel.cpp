// Placeholder bodies until this concern is built; replaced by its owner.
#include "frmXMLViewer.h"

void frmXMLViewer::txtText_Change() {}
void frmXMLViewer::txtText_OLEDragDrop(const QMimeData*) {}
